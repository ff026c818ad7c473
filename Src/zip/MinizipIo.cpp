#include "zip/internal/MinizipIo.h"

#include <cstdio>

namespace zvZip {
namespace detail {

namespace {

// The modes minizip asks for, as its own stdio functions map them, with "e"
// (O_CLOEXEC) added.
voidpf ZCALLBACK OpenCloseOnExec(voidpf /*opaque*/, const void* filename, int mode) {
    const char* how = nullptr;
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) {
        how = "rbe";
    } else if (mode & ZLIB_FILEFUNC_MODE_EXISTING) {
        how = "r+be";
    } else if (mode & ZLIB_FILEFUNC_MODE_CREATE) {
        how = "wbe";
    }
    if (filename == nullptr || how == nullptr) return nullptr;
    return std::fopen(static_cast<const char*>(filename), how);
}

}  // namespace

zlib_filefunc64_def CloseOnExecFileFunctions() {
    zlib_filefunc64_def functions{};
    fill_fopen64_filefunc(&functions);
    functions.zopen64_file = &OpenCloseOnExec;
    return functions;
}

}  // namespace detail
}  // namespace zvZip
