#include "AsyncRpcCommon/data/DataExchange.h"

namespace ywAsyncRpcCommon {

IDataExchange::position_t DataExchangeBase::SetPosition(position_t pos) {
    const position_t previous = m_position;
    m_position = pos;
    return previous;
}

IDataExchange::position_t DataExchangeBase::Write(const BYTE* data, std::size_t n) {
    m_position = Write(m_position, data, n);
    return m_position;
}

IDataExchange::position_t DataExchangeBase::Read(std::size_t n, byte_vector_t& out) {
    m_position = Read(m_position, n, out);
    return m_position;
}

utf_string DataExchangeBase::GetCompression() const {
    return m_properties.GetValue(kCompressedProperty);
}

}  // namespace ywAsyncRpcCommon
