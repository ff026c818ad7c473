#pragma once
// A data object whose bytes are held in memory.
#include "AsyncRpcCommon/data/DataExchange.h"
#include "core/base/types.h"

namespace ywAsyncRpcCommon {

class CMemoryData : public DataExchangeBase {
public:
    using DataExchangeBase::DataExchangeBase;

    using DataExchangeBase::GetAsFile;
    using DataExchangeBase::Read;
    using DataExchangeBase::Write;

    // A position behind the end throws w32_exception 22; writing at the end
    // appends, and the buffer grows as needed.
    position_t Write(position_t pos, const BYTE* data, std::size_t n) override;
    // Up to n bytes; out holds exactly what was read.
    position_t Read(position_t pos, std::size_t n, byte_vector_t& out) override;
    bool IsClosed() const override { return false; }
    bool IsInMemory() const override { return true; }
    bool IsDeleteOnClose() const override { return true; }
    // There is no file to keep: always true.
    bool SetDeleteOnClose(bool) override { return true; }
    // A new file (under the name, or a temporary one) holding the bytes,
    // deleted when the returned holder goes. The object is unchanged.
    IFileHolder_ptr_t GetAsFile(const utf_char* name) override;
    position_t Length() override { return m_buffer.size(); }
    void Flush() override {}
    // Empties the buffer and resets the position; the object stays usable.
    void Close() override;

    // Direct access; the position is not changed by it.
    byte_vector_t& GetBuffer() { return m_buffer; }
    const byte_vector_t& GetBuffer() const { return m_buffer; }

private:
    byte_vector_t m_buffer;
};

}  // namespace ywAsyncRpcCommon
