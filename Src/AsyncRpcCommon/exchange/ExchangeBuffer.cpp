#include "AsyncRpcCommon/exchange/ExchangeBuffer.h"

#include <cstdlib>
#include <cstring>

#include "core/errors/exceptions.h"

namespace ywAsyncRpcCommon {

namespace {

constexpr DWORD kAllocationFailed = 6;

static_assert(sizeof(_EXCHANGE_BUFFER_V1) == 32, "four 64-bit fields");

}  // namespace

using BufferTraits = TRpcBufferTraits<_EXCHANGE_BUFFER_V1>;

void BufferTraits::ClearData(buffer_t& buffer) noexcept {
    std::free(buffer.data);
    buffer.data = nullptr;
    buffer.dataSize = 0;
}

void BufferTraits::ClearCommand(buffer_t& buffer) noexcept {
    std::free(buffer.command);
    buffer.command = nullptr;
    buffer.commandSize = 0;
}

void BufferTraits::Clear(buffer_t& buffer) noexcept {
    ClearData(buffer);
    ClearCommand(buffer);
}

void BufferTraits::SetData(buffer_t& buffer, const void* data, std::size_t size) {
    ClearData(buffer);
    if (data == nullptr || size == 0) return;
    auto* block = static_cast<unsigned char*>(std::malloc(size));
    if (block == nullptr)
        throw ywException(kAllocationFailed, "TRpcBufferTraits::SetData() failed");
    std::memcpy(block, data, size);
    buffer.data = block;
    buffer.dataSize = size;
}

void BufferTraits::SetCommand(buffer_t& buffer, const utf_string& text) {
    if (text.empty()) {
        ClearCommand(buffer);
        return;
    }
    // c_str() carries the terminating zero.
    SetCommand(buffer, text.c_str(), text.size() + 1);
}

void BufferTraits::SetCommand(buffer_t& buffer, const char* text, std::size_t size) {
    ClearCommand(buffer);
    if (text == nullptr || size == 0) return;
    auto* block = static_cast<char*>(std::malloc(size));
    if (block == nullptr) {
        throw ywException(kAllocationFailed, "TRpcBufferTraits::SetCommand() failed");
    }
    std::memcpy(block, text, size);
    buffer.command = block;
    buffer.commandSize = size;
}

utf_string BufferTraits::GetCommand(const buffer_t& buffer) {
    if (buffer.command == nullptr || buffer.commandSize == 0) return utf_string();
    // A block without a zero byte is read to its end, never past it.
    const auto* end = static_cast<const char*>(std::memchr(buffer.command, 0, buffer.commandSize));
    const std::size_t length =
        end != nullptr ? static_cast<std::size_t>(end - buffer.command) : buffer.commandSize;
    return utf_string(buffer.command, length);
}

byte_vector_t BufferTraits::GetData(const buffer_t& buffer) {
    if (buffer.data == nullptr || buffer.dataSize == 0) return byte_vector_t();
    return byte_vector_t(buffer.data, buffer.data + buffer.dataSize);
}

}  // namespace ywAsyncRpcCommon
