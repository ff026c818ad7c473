// The time-out record and the retry rule of single transfers.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <memory>

#include "Agent.Interprocess.Comm/MqIo.h"
#include "ipc_test_support.h"

namespace {

namespace pt = boost::posix_time;
namespace bip = boost::interprocess;
using zvIPC::MqIoBase;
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

// A private queue of this test process.
class MqIoTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        zvtest::FreshLogCaptureTest::SetUp();
        bip::message_queue::remove(m_name.c_str());
        m_queue = std::make_unique<bip::message_queue>(bip::create_only, m_name.c_str(), 2, 16,
                                                       bip::permissions(0600));
    }
    void TearDown() override {
        m_queue.reset();
        bip::message_queue::remove(m_name.c_str());
        zvtest::FreshLogCaptureTest::TearDown();
    }
    bool ReceiveOne(const MqTimeouts& timeouts, std::uint64_t& size) {
        char buffer[16];
        unsigned int priority = 99;
        return MqIoBase::Receive(*m_queue, m_name, buffer, sizeof(buffer), size, priority,
                                 timeouts);
    }
    std::size_t Count(const std::string& text) {
        return zvtest::LinesContaining("queue [" + m_name + "], " + text).size();
    }

    std::string m_name = ipctest::Unique("mqio");
    std::unique_ptr<bip::message_queue> m_queue;
};

TEST_F(MqIoTest, ZeroTimeoutsOnAnEmptyQueueFailAtOnce) {
    int asked = 0;
    const MqTimeouts timeouts(pt::seconds(0), pt::seconds(0), [&] { return ++asked, false; });
    std::uint64_t size = 1234;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ReceiveOne(timeouts, size));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(1234u, size);  // outputs unchanged
    EXPECT_EQ(1, asked);     // one expired wait, one question
    EXPECT_EQ(1u, Count("failed"));
    EXPECT_EQ(0u, Count("stop was requested"));
}

// Zero and negative short time-outs pass validation; repeated waits on an
// empty queue must still sleep, not spin, until the long time-out or a stop.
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
        const MqTimeouts endless(shortTimeout, pt::pos_infin,
                                 [&] { return ++untilStop == 5; });
        EXPECT_FALSE(ReceiveOne(endless, size));
        EXPECT_EQ(5, untilStop);
    }
}

TEST_F(MqIoTest, StopPredicateNeverHidesAQueuedMessage) {
    const MqTimeouts stopAlways(pt::milliseconds(20), pt::seconds(300), [] { return true; });
    ASSERT_TRUE(MqIoBase::Send(*m_queue, m_name, "abc", 3, 0, stopAlways));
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
    // A full queue refuses a send the same way.
    ASSERT_TRUE(MqIoBase::Send(*m_queue, m_name, "a", 1, 0, timeouts));
    ASSERT_TRUE(MqIoBase::Send(*m_queue, m_name, "b", 1, 0, timeouts));
    EXPECT_FALSE(MqIoBase::Send(*m_queue, m_name, "c", 1, 0, timeouts));
}

TEST_F(MqIoTest, InfiniteShortTimeoutWaitsForTheTransfer) {
    const MqTimeouts forever(pt::pos_infin, pt::pos_infin, [] { return true; });
    std::thread sender([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        m_queue->send("xy", 2, 0);
    });
    std::uint64_t size = 0;
    EXPECT_TRUE(ReceiveOne(forever, size));
    sender.join();
    EXPECT_EQ(2u, size);
    EXPECT_EQ(0u, Count("failed"));
}

TEST_F(MqIoTest, QueueErrorsPropagate) {
    const MqTimeouts timeouts(pt::milliseconds(10), pt::milliseconds(10), nullptr);
    char big[17] = {};
    EXPECT_THROW(MqIoBase::Send(*m_queue, m_name, big, sizeof(big), 0, timeouts),
                 bip::interprocess_exception);
    ASSERT_TRUE(MqIoBase::Send(*m_queue, m_name, "a", 1, 0, timeouts));
    char small[4];
    std::uint64_t size = 0;
    unsigned int priority = 0;
    EXPECT_THROW(
        MqIoBase::Receive(*m_queue, m_name, small, sizeof(small), size, priority, timeouts),
        bip::interprocess_exception);
}

}  // namespace
