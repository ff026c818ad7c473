#include "AsyncRpcCommon/data/MemoryData.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "AsyncRpcCommon/data/FileData.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"

namespace ywAsyncRpcCommon {

namespace {

[[noreturn]] void ThrowPastEnd(const char* verb, std::size_t size, IDataExchange::position_t pos) {
    const utf_string text = utf_string(verb) +
                            " past the end of the data is not allowed, data size [" +
                            std::to_string(size) + "], position [" + std::to_string(pos) + "].";
    YW_LOG_INFO << text;
    throw w32_exception(text, ZV_EINVAL);
}

}  // namespace

IDataExchange::position_t CMemoryData::Write(position_t pos, const BYTE* data, std::size_t n) {
    if (pos > m_buffer.size()) ThrowPastEnd("writing", m_buffer.size(), pos);
    const position_t end = pos + n;
    // Bytes past the buffer's end are appended, not first zeroed and then
    // copied: chunks mostly come in at the end. Appended first, so that a
    // failure to grow leaves the buffer as it was.
    const std::size_t inside = std::min<std::size_t>(n, m_buffer.size() - pos);
    m_buffer.insert(m_buffer.end(), data + inside, data + n);
    std::copy(data, data + inside, m_buffer.begin() + static_cast<std::ptrdiff_t>(pos));
    SetPosition(end);
    return end;
}

IDataExchange::position_t CMemoryData::Read(position_t pos, std::size_t n, byte_vector_t& out) {
    if (pos > m_buffer.size()) ThrowPastEnd("reading", m_buffer.size(), pos);
    const position_t available = m_buffer.size() - pos;
    const position_t end = n > available ? m_buffer.size() : pos + n;
    out.assign(m_buffer.begin() + static_cast<std::ptrdiff_t>(pos),
               m_buffer.begin() + static_cast<std::ptrdiff_t>(end));
    SetPosition(end);
    return end;
}

IFileHolder_ptr_t CMemoryData::GetAsFile(const utf_char* name) {
    CFileData file(name ? name : "",
                   CFileData::CreateNew | CFileData::DeleteOnClose | CFileData::KeepName, 0, 1);
    file.Write(0, m_buffer.data(), m_buffer.size());
    return file.GetAsFile(nullptr);
}

void CMemoryData::Close() {
    m_buffer.clear();
    SetPosition(0);
}

}  // namespace ywAsyncRpcCommon
