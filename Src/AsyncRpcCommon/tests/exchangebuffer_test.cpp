// The raw exchange buffer and the rules that fill and read it.
#include "AsyncRpcCommon/exchange/ExchangeBuffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace ywAsyncRpcCommon;
using Traits = TRpcBufferTraits<_EXCHANGE_BUFFER_V1>;

TEST(ExchangeBuffer, CommandCarriesItsTerminatingZero) {
    ExchangeBuffer_t buffer;
    const std::string text(100, 'm');
    buffer.SetCommand(text);
    EXPECT_EQ(buffer.Get().commandSize, 101u);
    EXPECT_EQ(buffer.Get().command[100], '\0');
    EXPECT_EQ(buffer.GetCommand(), text);

    buffer.SetCommand(std::string());
    EXPECT_EQ(buffer.Get().command, nullptr);
    EXPECT_EQ(buffer.Get().commandSize, 0u);
    EXPECT_EQ(buffer.GetCommand(), "");
}

TEST(ExchangeBuffer, CommandIsReadWithinItsBlockOnly) {
    struct Case {
        std::string block;  // the command's bytes, exactly
        std::string text;
    } cases[] = {
        {std::string("abc\0def", 7), "abc"},
        {"abcdef", "abcdef"},  // no zero byte: all bytes, nothing past them
        {std::string("\0x", 2), ""},
        {"z", "z"},
    };
    for (const auto& c : cases) {
        // A block of exactly these bytes, so that a read past it is caught by
        // the memory checkers.
        _EXCHANGE_BUFFER_V1 raw{nullptr, 0, nullptr, 0};
        Traits::SetCommand(raw, c.block.data(), c.block.size());
        EXPECT_EQ(raw.commandSize, c.block.size());
        EXPECT_EQ(Traits::GetCommand(raw), c.text);
        Traits::Clear(raw);
    }
    // The bytes behind the block are not part of the command, even where
    // the first zero comes only after them.
    char memory[] = "abcdefXYZ";
    _EXCHANGE_BUFFER_V1 raw{nullptr, 0, memory, 6};
    EXPECT_EQ(Traits::GetCommand(raw), "abcdef");
    // A command without a size reads as empty.
    raw.commandSize = 0;
    EXPECT_EQ(Traits::GetCommand(raw), "");
}

TEST(ExchangeBuffer, DataReplacesOrFreesTheOldBlock) {
    ExchangeBuffer_t buffer;
    const unsigned char bytes[] = {1, 2, 3};
    buffer.SetData(bytes, 3);
    EXPECT_EQ(buffer.Get().dataSize, 3u);
    EXPECT_EQ(buffer.GetData(), byte_vector_t(bytes, bytes + 3));
    buffer.SetData(nullptr, 3);
    EXPECT_EQ(buffer.Get().data, nullptr);
    EXPECT_EQ(buffer.Get().dataSize, 0u);
    buffer.SetData(bytes, 3);
    buffer.SetData(bytes, 0);
    EXPECT_EQ(buffer.Get().data, nullptr);
    EXPECT_EQ(buffer.Get().dataSize, 0u);
    EXPECT_TRUE(buffer.GetData().empty());
}

TEST(ExchangeBuffer, ReleaseHandsOverTheBlocks) {
    ExchangeBuffer_t buffer;
    buffer.SetCommand("<rpc/>");
    buffer.SetData("xy", 2);
    ExchangeBuffer_t moved(std::move(buffer));
    EXPECT_EQ(buffer.Get().command, nullptr);
    EXPECT_EQ(moved.GetCommand(), "<rpc/>");
    _EXCHANGE_BUFFER_V1 raw = moved.Release();
    EXPECT_EQ(moved.Get().data, nullptr);
    EXPECT_EQ(std::string(raw.command), "<rpc/>");
    EXPECT_EQ(raw.dataSize, 2u);
    // The receiving side frees them the C way.
    std::free(raw.command);
    std::free(raw.data);
}

}  // namespace
