#pragma once
// The file functions every archive of this library is opened with: minizip's
// own stdio functions, except that files are opened close-on-exec, so a
// child process that another thread starts never inherits an archive.
#include <minizip/ioapi.h>

namespace zvZip {
namespace detail {

zlib_filefunc64_def CloseOnExecFileFunctions();

}  // namespace detail
}  // namespace zvZip
