// The connected-client cache: connects, expiry, sinks calling back, and the
// wait for a connected peer.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/threading/Stopwatch.h"
#include "fork_harness.h"
#include "processor_test_support.h"
#include "wait_until.h"

namespace {

using namespace rpctest;
using zvtest::AnyLogContains;

class ClientCacheTest : public RpcTest {
protected:
    void TearDown() override {
        processor.Stop(1000);
        RpcTest::TearDown();
    }
    ClientQueueProcessorImpl processor{"CacheQP"};
};

TEST_F(ClientCacheTest, ConnectIsAnnouncedOnceAndSilentDevicesAreDropped) {
    auto sink = std::make_shared<RecordingSink>();
    processor.AddEvent(sink);
    processor.AddCache("Peer");
    processor.AddCache("PEER");
    EXPECT_EQ(sink->Of("connect").size(), 1u);
    EXPECT_TRUE(AnyLogContains("device ID [Peer], addedCache [1]"));
    EXPECT_TRUE(AnyLogContains("device ID [PEER], addedCache [0]"));
    EXPECT_EQ(processor.GetClientCount(), 1u);

    const auto data = std::make_shared<int>(5);
    EXPECT_FALSE(processor.SetClientData("none", data).first);
    EXPECT_TRUE(processor.SetClientData("peer", data).first);
    EXPECT_EQ(processor.GetClientData("Peer").second, data);

    EXPECT_FALSE(processor.DisconnectClient("none"));
    EXPECT_TRUE(AnyLogContains("client ID [none] was not found."));
    EXPECT_TRUE(sink->Of("disconnect").empty());

    processor.SetClientCacheTimeout(0.05);
    processor.SetThreadWaitTimeout(10);
    processor.Start();
    ASSERT_TRUE(sink->WaitFor(
        [](const std::vector<SinkEvent>& e) { return CountOf(e, "disconnect") != 0; }));
    EXPECT_EQ(sink->Of("disconnect")[0].device, "Peer");
    EXPECT_TRUE(AnyLogContains("client ID [Peer] is being disconnected."));
    EXPECT_EQ(processor.GetClientCount(), 0u);
}

// Calls back into the processor from another thread while it is told of a
// connect, and waits for that call: a sink called under a processor lock
// would deadlock here.
class CallingBackSink : public RecordingSink {
public:
    explicit CallingBackSink(QueueProcessor& processor) : m_processor(processor) {}
    void OnClientConnect(QueueProcessor& q, const utf_string& device,
                         const ClientInfo_t& info) override {
        auto call = std::async(std::launch::async, [this, device] {
            m_processor.Send(device, MemoryObject(3, "back"));
            m_processor.GetClientCount();
            return m_processor.DisconnectClient(device);
        });
        disconnected = call.get();
        RecordingSink::OnClientConnect(q, device, info);
    }
    std::atomic<bool> disconnected{false};

private:
    QueueProcessor& m_processor;
};

TEST_F(ClientCacheTest, SinksMayCallBackIntoTheProcessor) {
    const auto outcome = fork_harness::RunInChildWithin(std::chrono::seconds(20), [] {
        for (const bool server : {false, true}) {
            std::unique_ptr<QueueProcessor> owner;
            if (server) {
                owner = std::make_unique<ServerQueueProcessorImpl>("S", 1, 2, 100);
            } else {
                owner = std::make_unique<ClientQueueProcessorImpl>("C");
            }
            QueueProcessor& q = *owner;
            q.Start();
            auto sink = std::make_shared<CallingBackSink>(q);
            q.AddEvent(sink);
            q.AddCache("new-device");
            if (server) {
                // A second parked call completes the first; the work that does
                // it announces the device, which is new again.
                auto& s = static_cast<ServerQueueProcessorImpl&>(q);
                auto first = std::make_shared<TestCall>();
                s.AddWaiting("other-device", first);
                s.AddWaiting("other-device", std::make_shared<TestCall>());
                if (!first->WaitCompleted()) return std::string("first call not completed");
            }
            if (!sink->disconnected) return std::string("call back failed");
            q.Stop(1000);
        }
        return std::string();
    });
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.report, "");
}

TEST_F(ClientCacheTest, WaitConnectedClientsReturnsAtOnceHalvesItsWaitsAndEndsOnStop) {
    ClientQueueProcessorImpl::ConnectedClients_t clients;
    // A filter that never finds its peer: two waits of half the time-out.
    const auto never = [](const ClientQueueProcessorImpl::ConnectedClients_t&) {
        return std::make_pair(false, utf_string());
    };
    processor.AddCache("someone");
    // Takes the connect's signal, so that only time-outs end the waits.
    processor.WaitConnectedClients(clients, never, 0);
    zvtest::ClearLog();
    const ywCore::BestResStopwatch watch(true);
    EXPECT_EQ(processor.WaitConnectedClients(clients, never, 400), 1u);
    EXPECT_GE(watch.Elapsed(), 0.35);
    EXPECT_EQ(zvtest::LinesContaining("handle count [2], timeout [400] ms").size(), 2u);
    EXPECT_TRUE(AnyLogContains("returns [1] connected clients after ["));

    // Clients and no filter: at once.
    const ywCore::BestResStopwatch quick(true);
    EXPECT_EQ(processor.WaitConnectedClients(clients, nullptr, 60000), 1u);
    EXPECT_LT(quick.Elapsed(), 5.0);
    EXPECT_TRUE(AnyLogContains("filter function was not provided."));

    // Stop ends a long wait.
    processor.DisconnectClient("someone");
    auto waiting = std::async(std::launch::async, [&] {
        ClientQueueProcessorImpl::ConnectedClients_t none;
        return processor.WaitConnectedClients(none, nullptr, 600000);
    });
    ASSERT_TRUE(zvtest::WaitUntil([] { return AnyLogContains("timeout [600000] ms"); }));
    processor.Stop(100);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 0u);
    EXPECT_TRUE(AnyLogContains("failed with wait code [1]"));
}

// A connect wakes every thread waiting for clients, not just one of them.
TEST_F(ClientCacheTest, AConnectWakesEveryWaiter) {
    auto wait = [&] {
        ClientQueueProcessorImpl::ConnectedClients_t found;
        return processor.WaitConnectedClients(found, nullptr, 600000);
    };
    auto first = std::async(std::launch::async, wait);
    auto second = std::async(std::launch::async, wait);
    ASSERT_TRUE(zvtest::WaitUntil(
        [] { return zvtest::LinesContaining("timeout [600000] ms").size() >= 2; }));
    processor.AddCache("late");
    ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(first.get(), 1u);
    EXPECT_EQ(second.get(), 1u);
    processor.Stop(100);
}

}  // namespace
