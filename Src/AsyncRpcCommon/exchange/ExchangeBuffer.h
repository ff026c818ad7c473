#pragma once
// One exchange in raw form, as it crosses a transport boundary: the manifest
// text (the "command", with its terminating zero) and the chunk (the
// "data"), each a block from the C allocator so that the other side can
// free it the same way.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "AsyncRpcCommon/data/DataExchange.h"
#include "core/base/types.h"

namespace ywAsyncRpcCommon {

// Plain layout: four 64-bit fields. Whoever fills it frees the old block
// first; the holder frees both blocks when it is cleared or destroyed
// (ExchangeBuffer_t does that for a buffer of its own).
struct _EXCHANGE_BUFFER_V1 {
    unsigned char* data;
    std::uint64_t dataSize;
    char* command;
    std::uint64_t commandSize;
};

template <class Buffer>
struct TRpcBufferTraits;

// The rules by which every holder fills and reads an exchange buffer.
template <>
struct TRpcBufferTraits<_EXCHANGE_BUFFER_V1> {
    using buffer_t = _EXCHANGE_BUFFER_V1;

    // Frees the old block; a null pointer or size 0 leaves no data. An
    // allocation failure throws ywException 6 and leaves no data.
    static void SetData(buffer_t& buffer, const void* data, std::size_t size);
    // The text and its terminating zero (commandSize = length + 1); an empty
    // text leaves no command. An allocation failure throws ywException 6 and
    // leaves no command.
    static void SetCommand(buffer_t& buffer, const utf_string& text);
    // Exactly size bytes; a null pointer or size 0 leaves no command.
    static void SetCommand(buffer_t& buffer, const char* text, std::size_t size);
    // The bytes up to the first zero byte within the first commandSize bytes,
    // or all of them when none is zero; nothing past the block is read.
    static utf_string GetCommand(const buffer_t& buffer);
    static byte_vector_t GetData(const buffer_t& buffer);
    // Frees both blocks and zeroes all four fields.
    static void Clear(buffer_t& buffer) noexcept;
    static void ClearData(buffer_t& buffer) noexcept;
    static void ClearCommand(buffer_t& buffer) noexcept;
};

// An exchange buffer that owns its blocks.
class ExchangeBuffer_t {
public:
    using traits_t = TRpcBufferTraits<_EXCHANGE_BUFFER_V1>;

    ExchangeBuffer_t() = default;
    ~ExchangeBuffer_t() { traits_t::Clear(m_buffer); }
    ExchangeBuffer_t(ExchangeBuffer_t&& other) noexcept : m_buffer(other.Release()) {}
    ExchangeBuffer_t& operator=(ExchangeBuffer_t&& other) noexcept {
        if (this != &other) {
            traits_t::Clear(m_buffer);
            m_buffer = other.Release();
        }
        return *this;
    }
    ExchangeBuffer_t(const ExchangeBuffer_t&) = delete;
    ExchangeBuffer_t& operator=(const ExchangeBuffer_t&) = delete;

    _EXCHANGE_BUFFER_V1& Get() { return m_buffer; }
    const _EXCHANGE_BUFFER_V1& Get() const { return m_buffer; }

    void SetData(const void* data, std::size_t size) { traits_t::SetData(m_buffer, data, size); }
    void SetCommand(const utf_string& text) { traits_t::SetCommand(m_buffer, text); }
    void SetCommand(const char* text, std::size_t size) {
        traits_t::SetCommand(m_buffer, text, size);
    }
    utf_string GetCommand() const { return traits_t::GetCommand(m_buffer); }
    byte_vector_t GetData() const { return traits_t::GetData(m_buffer); }
    void Clear() noexcept { traits_t::Clear(m_buffer); }

    // Hands the blocks to the caller, who frees them with free(); the
    // buffer is left empty.
    _EXCHANGE_BUFFER_V1 Release() noexcept {
        const _EXCHANGE_BUFFER_V1 blocks = m_buffer;
        m_buffer = _EXCHANGE_BUFFER_V1{nullptr, 0, nullptr, 0};
        return blocks;
    }

private:
    _EXCHANGE_BUFFER_V1 m_buffer{nullptr, 0, nullptr, 0};
};

}  // namespace ywAsyncRpcCommon
