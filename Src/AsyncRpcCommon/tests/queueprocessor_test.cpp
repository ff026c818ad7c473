// The queue processor: queues per device, time-outs, Stop, sinks.
#include <gtest/gtest.h>

#include <stdexcept>

#include "processor_test_support.h"
#include "wait_until.h"

namespace {

using namespace rpctest;
using zvtest::AnyLogContains;
using zvtest::LinesContaining;

class QueueProcessorTest : public RpcTest {
protected:
    void TearDown() override {
        processor.Stop(1000);
        RpcTest::TearDown();
    }
    ClientQueueProcessorImpl processor{"TestClientQP"};
};

TEST_F(QueueProcessorTest, DevicesDifferingInCaseShareTheirQueue) {
    const utf_string first = processor.Send("Device-A", MemoryObject(10, "a"));
    const utf_string second = processor.Send("DEVICE-a", MemoryObject(10, "b"));
    EXPECT_EQ(first.size(), 36u);
    EXPECT_NE(first, second);
    EXPECT_EQ(processor.GetSendQueue("device-a"), processor.GetSendQueue("Device-A"));
    EXPECT_EQ(processor.GetSendQueueSize("device-A"), 2u);
    EXPECT_EQ(LinesContaining("device ID [Device-A], Read size [").size(), 1u);
    // A query about an unknown device leaves an empty queue behind.
    EXPECT_FALSE(processor.HasSendData("other"));
    EXPECT_TRUE(AnyLogContains("device ID [other], Read size ["));
}

TEST_F(QueueProcessorTest, SettersReturnThePreviousValue) {
    EXPECT_EQ(processor.SetSendQueueTimeout(5.0), 3600.0);
    EXPECT_EQ(processor.GetSendQueueTimeout(), 5.0);
    EXPECT_EQ(processor.SetReceiveQueueTimeout(6.0), 300.0);
    EXPECT_EQ(processor.GetReceiveQueueTimeout(), 6.0);
    EXPECT_EQ(processor.SetClientCacheTimeout(7.0), 300.0);
    EXPECT_EQ(processor.GetClientCacheTimeout(), 7.0);
    EXPECT_EQ(processor.SetThreadWaitTimeout(10), 30000u);
    EXPECT_EQ(processor.GetThreadWaitTimeout(), 10u);
    ServerQueueProcessorImpl server("S", 1, 2, 10);
    EXPECT_EQ(server.GetThreadWaitTimeout(), 500u);
    EXPECT_TRUE(server.IsServer());
    EXPECT_FALSE(processor.IsServer());
}

TEST_F(QueueProcessorTest, TimedOutSessionsAreReportedAndIdleQueuesDroppedLater) {
    auto sink = std::make_shared<RecordingSink>();
    processor.AddEvent(sink);
    processor.SetSendQueueTimeout(0.3);
    processor.SetThreadWaitTimeout(20);
    const utf_string id = processor.Send("dev", MemoryObject(10, "late"));
    const auto queue = processor.GetSendQueue("dev");
    processor.Start();
    ASSERT_TRUE(sink->WaitFor([](const std::vector<SinkEvent>& e) { return !e.empty(); }));
    const auto sent = sink->Of("send");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].sessionId, id);
    EXPECT_EQ(sent[0].status, kSessionTimeout);
    EXPECT_EQ(sent[0].code, 110);
    // The emptied queue stays until it has been idle for another time-out.
    EXPECT_EQ(processor.GetSendQueue("dev"), queue);
    const double emptied = queue->GetUpdated().GetProcessSeconds();
    ASSERT_TRUE(zvtest::WaitUntil([] { return AnyLogContains("empty queue with key [dev]"); }));
    EXPECT_GE(ProcessTimeNow() - emptied, 0.3);
    EXPECT_TRUE(queue->IsDead());
    EXPECT_NE(processor.GetSendQueue("dev"), queue);
}

TEST_F(QueueProcessorTest, StopDropsQueuesUnreportedAndStillGivesTheThreadTime) {
    auto sink = std::make_shared<RecordingSink>();
    processor.AddEvent(sink);
    processor.Send("a", MemoryObject(10, "x"));
    processor.Send("b", MemoryObject(10, "y"));
    processor.GetReceiveQueue("a");
    processor.Start();
    EXPECT_EQ(processor.Stop(0), 0u);
    EXPECT_FALSE(processor.IsRunning());
    EXPECT_TRUE(AnyLogContains("cleared: send queue [2], receive queue [1]"));
    EXPECT_TRUE(sink->Events().empty());
    // Start again after Stop.
    EXPECT_EQ(processor.Start(), 1);
    EXPECT_EQ(processor.Start(), 0);
}

// Throws from every operation.
class ThrowingSink : public RecordingSink {
public:
    void OnSendComplete(QueueProcessor&, const utf_string&, const SessionResult_t&) override {
        throw std::runtime_error("sink failure");
    }
};

TEST_F(QueueProcessorTest, AThrowingSinkDoesNotStopTheOthers) {
    auto thrower = std::make_shared<ThrowingSink>();
    auto sink = std::make_shared<RecordingSink>();
    EXPECT_TRUE(processor.AddEvent(thrower));
    EXPECT_FALSE(processor.AddEvent(thrower));
    EXPECT_TRUE(processor.AddEvent(sink));
    SessionResults_t results;
    processor.Send("d", MemoryObject(1, "one"));
    processor.Send("d", MemoryObject(2, "two"));
    processor.RemoveAllSendSessions("d", results, kSessionCanceled, 1, "gone");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(processor.OnSendComplete("d", results), 2u);
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(sink->Of("send").size(), 2u);
    EXPECT_TRUE(AnyLogContains("sink failure"));

    EXPECT_EQ(processor.OnSendComplete("d", results), 0u);
    EXPECT_TRUE(AnyLogContains("deviceID [d], results count [0]"));
    EXPECT_FALSE(processor.CancelSend("d", "no-such-id", results));
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(processor.RemoveEvent(sink));
    EXPECT_FALSE(processor.RemoveEvent(sink));
}

}  // namespace

namespace {

using ExpiredQueueTest = rpctest::RpcTest;

TEST_F(ExpiredQueueTest, ADroppedQueueTakesNoSessionAndNoChunk) {
    SessionQueue_t queue(nullptr);
    SessionResults_t results;
    // Idle since before the moment: dead.
    const auto pass = queue.ExpireIdle(ProcessTimeNow() + 1.0, results);
    EXPECT_FALSE(pass.inUse);
    EXPECT_TRUE(pass.expired);
    EXPECT_TRUE(queue.IsDead());
    EXPECT_EQ(queue.Add(MemoryObject(5, "late")), "");

    QueueManifest_t chunk;
    chunk.session[manifest::kInSession] = "s1";
    chunk.session[manifest::kInPosition] = "0";
    chunk.session[manifest::kInMemory] = "1";
    const byte_vector_t bytes{1, 2};
    bool dead = false;
    EXPECT_FALSE(queue.ProcessOutput(chunk, bytes.data(), bytes.size(), results, &dead));
    EXPECT_TRUE(dead);
    EXPECT_EQ(queue.GetSize(), 0u);
    EXPECT_TRUE(results.empty());

    // A queue with recent activity stays alive.
    SessionQueue_t busy(nullptr);
    EXPECT_FALSE(busy.ExpireIdle(ProcessTimeNow() - 100.0, results).expired);
    EXPECT_FALSE(busy.IsDead());
}

}  // namespace
