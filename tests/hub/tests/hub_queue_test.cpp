// The hub in queue mode: calls go through a server queue processor, and a
// call that yields nothing is held like a long poll until the processor has
// data for the device, a new call comes, or the hold time passes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "AsyncRpcCommon/data/MemoryData.h"
#include "AsyncRpcCommon/exchange/QueueManifest.h"
#include "AsyncRpcCommon/processors/ServerQueueProcessorImpl.h"
#include "hub_test_support.h"

namespace {

using namespace hubtest;
using zvtesthub::HubRecord;
using zvtesthub::RawClient;
using zvtesthub::TestHub;

constexpr const char* kDevice = "agent-1.YWA";

// A request that carries nothing: the client only asks for data.
std::string PollManifest() {
    return ywAsyncRpcCommon::QueueManifest_t{"1.0", {}, {}}.ToXml();
}

class QueueHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto options = HubOptionsFor(files);
        options.mode = zvtesthub::HubMode::Queue;
        options.holdTime = std::chrono::seconds(30);
        hub = std::make_unique<TestHub>(options);
        hub->Start();
        ASSERT_TRUE(client.Connect(ClientFor(files, hub->Url(MsgPath(), "agent-1")), 5s))
            << client.FailureText();
    }

    AgentWebSocketMessages::Exchange Reply(std::size_t index) {
        AgentWebSocketMessages::Exchange exchange;
        EXPECT_TRUE(ExchangeOf(client.Messages().at(index), exchange));
        return exchange;
    }

    bool WaitHolding(int holding) {
        return hub->WaitUntil([&](const HubRecord& r) { return r.holding == holding; }, 5s);
    }

    void SendObject(std::size_t size) {
        auto data = std::make_shared<ywAsyncRpcCommon::CMemoryData>("object");
        data->GetBuffer().assign(size, 0x5A);
        hub->Processor().Send(kDevice, data);
    }

    HubFiles files;
    std::unique_ptr<TestHub> hub;
    RawClient client;
};

TEST_F(QueueHubTest, HeldCallIsAnsweredWhenTheProcessorGetsDataForTheDevice) {
    ASSERT_TRUE(client.SendBinary(CallFrame(kDevice, PollManifest(), "")));
    ASSERT_TRUE(WaitHolding(1));
    EXPECT_TRUE(client.Messages().empty());

    SendObject(100);
    ASSERT_TRUE(client.WaitForMessages(1, 5s));
    const auto reply = Reply(0);
    EXPECT_FALSE(reply.manifest().empty());
    EXPECT_NE(reply.manifest().find("<rpc"), std::string::npos) << reply.manifest();
    EXPECT_EQ(reply.data(), std::string(100, '\x5A'));
    const auto record = hub->Snapshot();
    EXPECT_EQ(record.holding, 0);
    EXPECT_EQ(record.held, 1);
}

TEST_F(QueueHubTest, CallIsAnsweredAtOnceWhenDataWaitsAlready) {
    SendObject(10);
    ASSERT_TRUE(client.SendBinary(CallFrame(kDevice, PollManifest(), "")));
    ASSERT_TRUE(client.WaitForMessages(1, 5s));
    EXPECT_EQ(Reply(0).data(), std::string(10, '\x5A'));
    EXPECT_EQ(hub->Snapshot().held, 0);
}

TEST_F(QueueHubTest, HoldEndsEmptyAfterTheHoldTime) {
    hub->SetHoldTime(std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.SendBinary(CallFrame(kDevice, PollManifest(), "")));
    ASSERT_TRUE(client.WaitForMessages(1, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    const auto reply = Reply(0);
    EXPECT_EQ(reply.manifest(), "");
    EXPECT_EQ(reply.data(), "");
}

TEST_F(QueueHubTest, NewCallReleasesTheHeldOneEmptyAndIsHeldInItsPlace) {
    ASSERT_TRUE(client.SendBinary(CallFrame(kDevice, PollManifest(), "")));
    ASSERT_TRUE(WaitHolding(1));
    ASSERT_TRUE(client.SendBinary(CallFrame(kDevice, PollManifest(), "")));
    ASSERT_TRUE(client.WaitForMessages(1, 5s));
    EXPECT_EQ(Reply(0).manifest(), "");
    ASSERT_TRUE(
        hub->WaitUntil([](const HubRecord& r) { return r.held == 2 && r.holding == 1; }, 5s));
    SendObject(5);
    ASSERT_TRUE(client.WaitForMessages(2, 5s));
    EXPECT_EQ(Reply(1).data(), std::string(5, '\x5A'));
}

// A call that ends the hold of the one before it leaves nothing behind that
// would wake its own hold: that hold sleeps until its time is over.
TEST_F(QueueHubTest, AHoldSleepsUntilSomethingComes) {
    ASSERT_TRUE(client.SendBinary(CallFrame(kDevice, PollManifest(), "")));
    ASSERT_TRUE(WaitHolding(1));
    hub->SetHoldTime(std::chrono::milliseconds(200));
    ASSERT_TRUE(client.SendBinary(CallFrame(kDevice, PollManifest(), "")));
    ASSERT_TRUE(client.WaitForMessages(2, 5s));
    const auto record = hub->Snapshot();
    EXPECT_EQ(record.held, 2);
    EXPECT_EQ(record.idleWakes, 0);
}

// A client's chunk is stored by the processor and answered at once with its
// confirmation, with no hold.
TEST_F(QueueHubTest, CallCarryingAChunkIsConfirmedAtOnce) {
    ywAsyncRpcCommon::ClientQueueProcessorImpl sender("SenderQP");
    auto data = std::make_shared<ywAsyncRpcCommon::CMemoryData>("upload");
    data->GetBuffer().assign(300, 0x11);
    sender.Send("ZVTESTHUB.ZUR", data);
    ywAsyncRpcCommon::QueueManifest_t request;
    ywAsyncRpcCommon::byte_vector_t bytes;
    ywAsyncRpcCommon::SessionResults_t results;
    ASSERT_TRUE(sender.ProcessClientInput("ZVTESTHUB.ZUR", request, bytes, results));
    ASSERT_FALSE(bytes.empty());

    ASSERT_TRUE(client.SendBinary(
        CallFrame(kDevice, request.ToXml(), std::string(bytes.begin(), bytes.end()))));
    ASSERT_TRUE(client.WaitForMessages(1, 5s));
    EXPECT_NE(Reply(0).manifest().find("o_"), std::string::npos) << Reply(0).manifest();
    EXPECT_EQ(hub->Snapshot().held, 0);
    sender.Stop(1000);
}

TEST_F(QueueHubTest, ClosingTheConnectionEndsItsHold) {
    ASSERT_TRUE(client.SendBinary(CallFrame(kDevice, PollManifest(), "")));
    ASSERT_TRUE(WaitHolding(1));
    ASSERT_TRUE(client.Close(1001, "", 5s));
    EXPECT_TRUE(WaitHolding(0));
}

}  // namespace
