// The agent's client queue processor: bandwidth limits on its session
// queues and the stop event that ends their throttle pauses.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "Agent.Service.Lib/connections/AsyncClientQueueProcessor.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "AsyncRpcCommon/queues/SessionQueue.h"
#include "agent_test_support.h"
#include "log_capture.h"

namespace {

class ClientQueueProcessorTest : public zvtest::FreshLogCaptureTest {
protected:
    void TearDown() override {
        TaskExecuter::destroy();
        FreshLogCaptureTest::TearDown();
    }
    static TaskExecuter& Limits(long in, long out) {
        auto document = agenttest::Document(agenttest::Executer(
            "<BandwidthIn_KBpS>" + std::to_string(in) + "</BandwidthIn_KBpS><BandwidthOut_KBpS>" +
            std::to_string(out) + "</BandwidthOut_KBpS>"));
        TaskExecuter::instance()->ProcessConfigXml(document);
        return *TaskExecuter::instance();
    }
};

TEST_F(ClientQueueProcessorTest, RunsFromConstructionUnderItsName) {
    AsyncClientQueueProcessor processor(Limits(0, 0));
    EXPECT_TRUE(processor.IsRunning());
    EXPECT_EQ("AsyncClientQP", processor.GetName());
}

TEST_F(ClientQueueProcessorTest, UnlimitedQueuesGetTheStopEventOnlyFromAReset) {
    AsyncClientQueueProcessor processor(Limits(0, 0));
    processor.AddCache("peer.ZUR");
    const auto send = processor.GetSendQueue("peer.ZUR");
    const auto receive = processor.GetReceiveQueue("peer.ZUR");
    for (const auto& queue : {send, receive}) {
        EXPECT_EQ(0u, queue->GetBandwidth());
        EXPECT_FALSE(queue->HasDataEvent());
    }
    EXPECT_EQ(1u, processor.ResetQueueSettings());
    for (const auto& queue : {send, receive}) {
        EXPECT_EQ(0u, queue->GetBandwidth());
        EXPECT_TRUE(queue->HasDataEvent());
        EXPECT_EQ(processor.GetStopEvent(), queue->GetDataEvent());
    }
}

TEST_F(ClientQueueProcessorTest, RaisedLimitsReachExistingPeersOnlyThroughAReset) {
    TaskExecuter& te = Limits(0, 0);
    AsyncClientQueueProcessor processor(te);
    EXPECT_EQ(0u, processor.ResetQueueSettings());
    EXPECT_FALSE(zvtest::AnyLogContains("], bandwidth In ["));

    processor.AddCache("a.ZUR");
    processor.AddCache("b.ZUR");
    const auto send = processor.GetSendQueue("a.ZUR");
    Limits(0, 100);
    EXPECT_EQ(0u, send->GetBandwidth());
    // A queue made now takes the limit at once.
    EXPECT_EQ(100u, processor.GetSendQueue("b.ZUR")->GetBandwidth());
    EXPECT_TRUE(processor.GetSendQueue("b.ZUR")->HasDataEvent());

    EXPECT_EQ(2u, processor.ResetQueueSettings());
    EXPECT_EQ(100u, send->GetBandwidth());
    EXPECT_EQ(
        1u,
        zvtest::LinesContaining("deviceID [a.ZUR], bandwidth In [0], bandwidth Out [100]").size());
    EXPECT_EQ(
        1u,
        zvtest::LinesContaining("deviceID [b.ZUR], bandwidth In [0], bandwidth Out [100]").size());
    // "a.ZUR" had no receive queue: the reset made one.
    const auto receive = processor.GetReceiveQueue("a.ZUR");
    EXPECT_TRUE(receive->HasDataEvent());
    EXPECT_EQ(0u, receive->GetBandwidth());

    // Back to 0: throttling goes, the stop event stays.
    Limits(0, 0);
    processor.ResetQueueSettings();
    EXPECT_EQ(0u, send->GetBandwidth());
    EXPECT_TRUE(send->HasDataEvent());
}

TEST_F(ClientQueueProcessorTest, StoppingEndsAThrottlePauseAtOnce) {
    AsyncClientQueueProcessor processor(Limits(1, 1));
    processor.AddCache("peer.ZUR");
    const auto queue = processor.GetSendQueue("peer.ZUR");
    ASSERT_TRUE(queue->HasDataEvent());
    auto pause = std::async(std::launch::async, [queue] { queue->PerformSleep(60000); });
    EXPECT_EQ(std::future_status::timeout, pause.wait_for(std::chrono::milliseconds(50)));
    processor.Stop(5000);
    EXPECT_EQ(std::future_status::ready, pause.wait_for(std::chrono::seconds(10)));
}

}  // namespace
