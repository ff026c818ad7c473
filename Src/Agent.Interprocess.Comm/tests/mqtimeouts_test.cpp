// The time-out record, the retry rule of single transfers, and the framing
// of messages on a connection (the client end's view; the server end's is
// in the server loop tests).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <memory>
#include <thread>

#include "Agent.Interprocess.Comm/MqIo.h"
#include "core/errors/exceptions.h"
#include "ipc_test_support.h"

namespace {

namespace pt = boost::posix_time;
using zvIPC::MqIoBase;
using zvIPC::MqStream;
using zvIPC::MqTimeouts;

struct TimeoutCase {
    pt::time_duration shortTimeout;
    pt::time_duration longTimeout;
    const char* error;  // null: accepted
};

TEST(MqTimeouts, ValidationTable) {
    const TimeoutCase cases[] = {
        {pt::seconds(2), pt::seconds(1), "MqTimeouts - long and short timeouts are invalid"},
        {pt::pos_infin, pt::pos_infin, nullptr},
        {pt::seconds(1), pt::pos_infin, nullptr},
        {pt::pos_infin, pt::seconds(300), "MqTimeouts - long and short timeouts are invalid"},
        {pt::not_a_date_time, pt::seconds(1), "MqTimeouts - short timeout is invalid"},
        {pt::neg_infin, pt::seconds(1), "MqTimeouts - short timeout is invalid"},
        {pt::seconds(1), pt::not_a_date_time, "MqTimeouts - long timeout is invalid"},
        {pt::seconds(1), pt::neg_infin, "MqTimeouts - long timeout is invalid"},
        {pt::seconds(0), pt::seconds(0), nullptr},
        {pt::seconds(-1), pt::seconds(0), nullptr},
    };
    for (const auto& c : cases) {
        if (c.error == nullptr) {
            EXPECT_NO_THROW(MqTimeouts(c.shortTimeout, c.longTimeout, nullptr));
            continue;
        }
        try {
            MqTimeouts(c.shortTimeout, c.longTimeout, nullptr);
            ADD_FAILURE() << "accepted: " << c.error;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(c.error, e.what());
        }
    }
}

// A client end's stream (largest message 16 bytes) over one end of a
// connected pair; the test plays the other end raw.
class MqIoTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        zvtest::FreshLogCaptureTest::SetUp();
        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        m_stream.Attach(ywCore::UniqueFd(fds[0]));
        m_peer.reset(fds[1]);
    }
    bool ReceiveOne(const MqTimeouts& timeouts, std::uint64_t& size) {
        return MqIoBase::Receive(m_stream, m_buffer, sizeof(m_buffer), size, timeouts);
    }
    void PeerWrites(const std::vector<std::uint8_t>& bytes) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
                  ::write(m_peer.get(), bytes.data(), bytes.size()));
    }
    std::size_t Count(const std::string& text) {
        return zvtest::LinesContaining("queue [" + m_name + "], " + text).size();
    }

    std::string m_name = "test-socket";
    MqStream m_stream{m_name, 16};
    ywCore::UniqueFd m_peer;
    char m_buffer[16];
};

TEST_F(MqIoTest, MessagesTravelAfterTheirLittleEndianLength) {
    const MqTimeouts timeouts(pt::milliseconds(10), pt::seconds(10), nullptr);
    ASSERT_TRUE(MqIoBase::Send(m_stream, "abc", 3, timeouts));
    std::uint8_t wire[7] = {};
    ASSERT_EQ(7, ::read(m_peer.get(), wire, sizeof(wire)));
    EXPECT_EQ((std::vector<std::uint8_t>{3, 0, 0, 0, 'a', 'b', 'c'}),
              std::vector<std::uint8_t>(wire, wire + 7));
    // Two messages at once, and an empty one, come out one by one.
    PeerWrites({2, 0, 0, 0, 'x', 'y', 0, 0, 0, 0, 16, 0, 0, 0});
    PeerWrites(std::vector<std::uint8_t>(16, 'z'));
    std::uint64_t size = 99;
    ASSERT_TRUE(ReceiveOne(timeouts, size));
    EXPECT_EQ("xy", std::string(m_buffer, size));
    ASSERT_TRUE(ReceiveOne(timeouts, size));
    EXPECT_EQ(0u, size);
    ASSERT_TRUE(ReceiveOne(timeouts, size));
    EXPECT_EQ(std::string(16, 'z'), std::string(m_buffer, size));
}

TEST_F(MqIoTest, ZeroTimeoutsOnAnEmptyStreamFailAtOnce) {
    int asked = 0;
    const MqTimeouts timeouts(pt::seconds(0), pt::seconds(0), [&] { return ++asked, false; });
    std::uint64_t size = 1234;
    EXPECT_FALSE(ReceiveOne(timeouts, size));
    EXPECT_EQ(1234u, size);  // outputs unchanged
    EXPECT_EQ(1, asked);     // one expired wait, one question
    EXPECT_EQ(1u, Count("failed"));
    EXPECT_EQ(0u, Count("stop was requested"));
    EXPECT_TRUE(m_stream.Connected());  // nothing was cut off
}

// Zero and negative short time-outs pass validation; repeated waits on an
// empty stream must still sleep, not spin, until the long time-out or a stop.
TEST_F(MqIoTest, ZeroOrNegativeShortTimeoutDoesNotSpin) {
    for (const auto shortTimeout : {pt::seconds(0), pt::seconds(-1)}) {
        int asked = 0;
        const MqTimeouts timeouts(shortTimeout, pt::milliseconds(200),
                                  [&] { return ++asked, false; });
        std::uint64_t size = 0;
        EXPECT_FALSE(ReceiveOne(timeouts, size));
        // A spinning loop asks the predicate many thousand times in 200 ms.
        EXPECT_LE(asked, 40) << "short " << shortTimeout;
        EXPECT_GE(asked, 1);
        // Infinite long time-out: ends only by the stop, still without spinning.
        int untilStop = 0;
        const MqTimeouts endless(shortTimeout, pt::pos_infin, [&] { return ++untilStop == 5; });
        EXPECT_FALSE(ReceiveOne(endless, size));
        EXPECT_EQ(5, untilStop);
    }
}

TEST_F(MqIoTest, StopPredicateNeverHidesAWaitingMessage) {
    const MqTimeouts stopAlways(pt::milliseconds(20), pt::seconds(300), [] { return true; });
    PeerWrites({3, 0, 0, 0, 'a', 'b', 'c'});
    std::uint64_t size = 0;
    EXPECT_TRUE(ReceiveOne(stopAlways, size));
    EXPECT_EQ(3u, size);
    // Empty now: one short wait, then both lines and false.
    EXPECT_FALSE(ReceiveOne(stopAlways, size));
    EXPECT_EQ(1u, Count("stop was requested"));
    EXPECT_EQ(1u, Count("failed"));
}

TEST_F(MqIoTest, LongTimeoutBoundsRepeatedShortWaits) {
    int asked = 0;
    const MqTimeouts timeouts(pt::milliseconds(10), pt::milliseconds(100),
                              [&] { return ++asked, false; });
    std::uint64_t size = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ReceiveOne(timeouts, size));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_GE(asked, 2);
    // A peer that reads nothing refuses a send the same way once the
    // socket's buffers are full.
    bool sent = true;
    for (int i = 0; i < 100000 && sent; ++i)
        sent = MqIoBase::Send(m_stream, "0123456789", 10, timeouts);
    EXPECT_FALSE(sent);
}

TEST_F(MqIoTest, InfiniteShortTimeoutWaitsForTheTransfer) {
    const MqTimeouts forever(pt::pos_infin, pt::pos_infin, [] { return true; });
    std::thread sender([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        PeerWrites({2, 0, 0, 0, 'x', 'y'});
    });
    std::uint64_t size = 0;
    EXPECT_TRUE(ReceiveOne(forever, size));
    sender.join();
    EXPECT_EQ(2u, size);
    EXPECT_EQ(0u, Count("failed"));
}

// What the client end meets on a broken stream: each fault ends the
// connection, so that nothing after it is read as a message.
TEST_F(MqIoTest, FramingFaultsEndTheConnection) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool peerCloses;
        const char* error;  // null: a time-out (false)
    };
    const Case cases[] = {
        {"length above the largest message",
         {17, 0, 0, 0},
         false,
         "socket [test-socket], message length [17] exceeds the limit of [16] bytes"},
        {"length past the bytes received", {10, 0, 0, 0, 'a', 'b'}, false, nullptr},
        {"peer closes inside the length",
         {10, 0},
         true,
         "socket [test-socket], connection ended: end of file"},
        {"peer closes inside the message",
         {10, 0, 0, 0, 'a'},
         true,
         "socket [test-socket], connection ended: end of file"},
    };
    const MqTimeouts timeouts(pt::milliseconds(10), pt::milliseconds(100), nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        m_stream.Attach(ywCore::UniqueFd(fds[0]));
        m_peer.reset(fds[1]);
        PeerWrites(c.bytes);
        if (c.peerCloses) m_peer.reset();
        std::uint64_t size = 1234;
        if (c.error == nullptr) {
            EXPECT_FALSE(ReceiveOne(timeouts, size));
        } else {
            try {
                ReceiveOne(timeouts, size);
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(c.error, e.what());
                const auto* coded = dynamic_cast<const w32_exception*>(&e);
                if (c.bytes.size() == 4) {
                    ASSERT_NE(nullptr, coded);
                    EXPECT_EQ(22u, coded->GetErrorCode());
                }
            }
        }
        EXPECT_EQ(1234u, size);
        EXPECT_FALSE(m_stream.Connected());
    }
    // Sending on an ended connection, and a message above the largest.
    EXPECT_THROW(MqIoBase::Send(m_stream, "a", 1, timeouts), std::runtime_error);
    try {
        char big[17] = {};
        MqIoBase::Send(m_stream, big, sizeof(big), timeouts);
        ADD_FAILURE() << "a message above the largest was sent";
    } catch (const w32_exception& e) {
        EXPECT_EQ(27u, e.GetErrorCode());
    }
}

}  // namespace
