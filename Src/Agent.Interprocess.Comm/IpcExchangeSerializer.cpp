#include "Agent.Interprocess.Comm/IpcExchangeSerializer.h"

namespace zvIPC {

namespace {

[[noreturn]] void Underflow() {
    throw std::runtime_error("IpcExchangeSerializer: GetSimple(T) buffer underflow");
}

}  // namespace

void IpcExchangeSerializer::ReadBytes(void* out, std::uint64_t size) {
    if (size > m_length - m_position) Underflow();
    if (size != 0) std::memcpy(out, m_buffer.data() + m_position, size);
    m_position += size;
}

std::uint64_t IpcExchangeSerializer::GetRunLength() {
    std::uint64_t size = 0;
    GetSimple(size);
    if (size > m_length - m_position) Underflow();
    return size;
}

void IpcExchangeSerializer::GetString(std::string& text) {
    const auto size = GetRunLength();
    text.assign(reinterpret_cast<const char*>(m_buffer.data() + m_position), size);
    m_position += size;
}

void IpcExchangeSerializer::GetBytes(std::vector<std::uint8_t>& bytes) {
    const auto size = GetRunLength();
    const auto* begin = m_buffer.data() + m_position;
    bytes.assign(begin, begin + size);
    m_position += size;
}

void IpcExchangeSerializer::Add(const void* data, std::uint64_t size) {
    if (size > m_buffer.size() - m_position) {
        throw std::runtime_error("IpcExchangeSerializer: Add(void*) buffer overflow");
    }
    if (size != 0) std::memcpy(m_buffer.data() + m_position, data, size);
    m_position += size;
}

void IpcExchangeSerializer::AddString(const std::string& text) {
    AddSimple<std::uint64_t>(text.size());
    Add(text.data(), text.size());
}

void IpcExchangeSerializer::AddBytes(const std::vector<std::uint8_t>& bytes) {
    AddSimple<std::uint64_t>(bytes.size());
    Add(bytes.data(), bytes.size());
}

}  // namespace zvIPC
