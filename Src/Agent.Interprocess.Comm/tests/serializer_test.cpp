// Byte layout of requests and replies, and the bounds of the reader and
// the writer.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "Agent.Interprocess.Comm/IpcExchangeSerializer.h"
#include "Agent.Interprocess.Comm/IpcMessages.h"

namespace {

using zvIPC::IpcExchangeSerializer;
using Buffer = IpcExchangeSerializer::buffer_t;

std::uint64_t WordAt(const Buffer& b, std::size_t offset) {
    std::uint64_t v = 0;
    std::memcpy(&v, b.data() + offset, sizeof(v));
    return v;
}

void PutWord(Buffer& b, std::uint64_t v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    b.insert(b.end(), p, p + sizeof(v));
}

TEST(IpcFraming, RequestLayouts) {
    Buffer buffer(524288);
    IpcExchangeSerializer ping(buffer);
    zvIPC::MqPing::WriteRequest(ping, {});
    EXPECT_EQ(8u, ping.Position());
    EXPECT_EQ(0u, WordAt(buffer, 0));

    IpcExchangeSerializer empty(buffer);
    zvIPC::MqExchange::WriteRequest(empty, {});
    ASSERT_EQ(32u, empty.Position());
    EXPECT_EQ(1u, WordAt(buffer, 0));
    for (std::size_t at : {8u, 16u, 24u}) EXPECT_EQ(0u, WordAt(buffer, at));

    IpcExchangeSerializer full(buffer);
    zvIPC::MqExchange::WriteRequest(full, {"id", "cmd", {7, 0, 9}});
    ASSERT_EQ(32u + 2 + 3 + 3, full.Position());
    EXPECT_EQ(2u, WordAt(buffer, 8));
    EXPECT_EQ('i', buffer[16]);
    EXPECT_EQ(3u, WordAt(buffer, 18));
    EXPECT_EQ(3u, WordAt(buffer, 29));
    EXPECT_EQ(9, buffer[39]);

    IpcExchangeSerializer pingReply(buffer);
    zvIPC::MqPing::WriteReply(pingReply, {""});
    EXPECT_EQ(8u, pingReply.Position());
    EXPECT_EQ(0u, WordAt(buffer, 0));
}

TEST(IpcFraming, ReaderIgnoresTrailingBytesAndKeepsZeroBytes) {
    Buffer wire;
    PutWord(wire, 2);
    wire.insert(wire.end(), {'a', '\0'});
    PutWord(wire, 0);
    PutWord(wire, 3);
    wire.insert(wire.end(), {0, 1, 0});
    wire.insert(wire.end(), {0xEE, 0xEE});  // ignored
    IpcExchangeSerializer in(wire, wire.size());
    const auto input = zvIPC::MqExchange::ReadRequest(in);
    EXPECT_EQ(std::string("a\0", 2), input.clientId);
    EXPECT_EQ("", input.command);
    EXPECT_EQ((std::vector<std::uint8_t>{0, 1, 0}), input.data);
}

// Requests the reader must refuse with the underflow text, never reading
// past the received bytes nor wrapping a length.
TEST(IpcFraming, ReaderRefusesLengthsPastTheReceivedBytes) {
    struct Case {
        const char* what;
        Buffer wire;
    };
    std::vector<Case> cases;
    {
        Buffer b;
        PutWord(b, 5);  // client id of 5 bytes, 2 present
        b.insert(b.end(), {'a', 'b'});
        cases.push_back({"client id past the end", b});
    }
    {
        Buffer b;
        PutWord(b, 0);
        PutWord(b, 0);
        b.insert(b.end(), {1, 2, 3});  // cut inside the data length word
        cases.push_back({"cut data length", b});
    }
    for (std::uint64_t huge :
         {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max() - 7,
          std::uint64_t{1} << 63}) {
        Buffer b;
        PutWord(b, huge);
        PutWord(b, 0);
        PutWord(b, 0);
        cases.push_back({"length near 2^64", b});
    }
    cases.push_back({"empty", {}});
    for (auto& c : cases) {
        IpcExchangeSerializer in(c.wire, c.wire.size());
        try {
            zvIPC::MqExchange::ReadRequest(in);
            ADD_FAILURE() << c.what;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ("IpcExchangeSerializer: GetSimple(T) buffer underflow", e.what())
                << c.what;
        }
    }
}

TEST(IpcFraming, WriterStopsAtTheBufferWithoutWritingPastIt) {
    Buffer buffer(24, 0xAB);
    IpcExchangeSerializer out(buffer);
    out.AddSimple<std::uint64_t>(1);
    EXPECT_THROW(out.Add("0123456789abcdefX", 17), std::runtime_error);
    EXPECT_EQ(0xAB, buffer[8]);  // the test comes before the copy
    out.Add("0123456789", 10);
    try {
        out.AddSimple<std::uint64_t>(2);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("IpcExchangeSerializer: AddSimple(T) buffer overflow", e.what());
    }
    try {
        out.Add("0123456789", 7);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("IpcExchangeSerializer: Add(void*) buffer overflow", e.what());
    }
    out.Add("012345", 6);
    EXPECT_EQ(24u, out.Position());
}

}  // namespace
