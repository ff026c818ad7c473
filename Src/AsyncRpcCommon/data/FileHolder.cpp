#include "AsyncRpcCommon/data/FileHolder.h"

#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"
#include "core/settings/fileutils.h"

namespace ywAsyncRpcCommon {

FileHolder_t::FileHolder_t(const utf_string& fileName, bool deleteOnClose)
    : m_fileName(fileName), m_deleteOnClose(deleteOnClose ? 1 : 0) {}

FileHolder_t::~FileHolder_t() {
    se_exception_initializer guard;
    try {
        Close();
    }
    YW_GUARD_CATCH(guard)
}

void FileHolder_t::Close() {
    if (m_fileName.empty()) return;
    const bool deleteOnClose = IsDeleteOnClose();
    YW_LOG_VERBOSE << "Filename [" << m_fileName << "], DeleteOnClose [" << (deleteOnClose ? 1 : 0)
                   << "]";
    if (deleteOnClose && RemoveFile(m_fileName.c_str(), false) == 0) m_deleteOnClose.exchange(0);
}

bool FileHolder_t::SetDeleteOnClose(bool deleteOnClose) {
    return m_deleteOnClose.exchange(deleteOnClose ? 1 : 0) != 0;
}

DWORD RemoveFile(const utf_char* fileName, bool resetAttributes) {
    return ywCore::ResetAttributesAndDeleteFile(fileName, resetAttributes);
}

}  // namespace ywAsyncRpcCommon
