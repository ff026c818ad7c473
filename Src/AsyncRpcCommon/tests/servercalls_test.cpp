// Server calls: the controller, parked and missed calls, and the work that
// processes a call on the pool.
#include <gtest/gtest.h>

#include "processor_test_support.h"
#include "wait_until.h"

namespace {

using namespace rpctest;
using zvtest::AnyLogContains;

using ServerCallsTest = RpcTest;

TEST_F(ServerCallsTest, ControllerStatusFollowsTheTransport) {
    struct Case {
        error_status_t transport;
        bool cancel;  // SetCancelStatus, else SetAbortStatus
        error_status_t status;
        bool abort;
        const char* line;
    };
    const Case cases[] = {
        {kCallStillPending, true, 0, false, nullptr},
        {kCallStillPending, false, 0, false, nullptr},
        {0, true, 0, false, "cancel was requested, error code [0]"},
        {0, false, 0, true, "aborted with error code [0]"},
        {5, true, 5, true, "aborted with error code [5]"},
        {5, false, 5, true, "aborted with error code [5]"},
    };
    for (const auto& c : cases) {
        zvtest::ClearLog();
        TestCall call;
        call.transportStatus = c.transport;
        EXPECT_EQ(c.cancel ? call.SetCancelStatus() : call.SetAbortStatus(), c.transport);
        EXPECT_EQ(call.GetStatus(), c.status);
        EXPECT_EQ(call.GetAbortFlag(), c.abort);
        if (c.line != nullptr) {
            EXPECT_TRUE(AnyLogContains(c.line)) << c.line;
        } else {
            EXPECT_FALSE(AnyLogContains("error code ["));
        }
    }
    // Without call data the description ends with the status.
    TestCall plain;
    EXPECT_EQ(plain.GetCallIdText().substr(0, 2), "0x");
    EXPECT_EQ(plain.ToString(false),
              "Async [" + plain.GetCallIdText() + "], abort flag [0], status [0]");
    EXPECT_NE(TestCall().GetCallIdText(), plain.GetCallIdText());
}

class ServerWorkTest : public RpcTest {
protected:
    // Started only once the test's logger is in place: its threads log.
    void SetUp() override {
        RpcTest::SetUp();
        owner = std::make_unique<StartedServer>();
    }
    void TearDown() override {
        owner.reset();
        RpcTest::TearDown();
    }
    ServerQueueProcessorImpl& Server() { return owner->server; }
    std::unique_ptr<StartedServer> owner;
    ClientQueueProcessorImpl client{"ClientQP"};

    // A call of the client carrying its next exchange.
    std::shared_ptr<TestCall> MakeCall(ServerExchange& exchange) {
        return std::make_shared<TestCall>(exchange.data);
    }
    utf_string NextRequest(byte_vector_t& bytes) {
        QueueManifest_t request;
        SessionResults_t results;
        client.ProcessClientInput(kServerId, request, bytes, results);
        return request.ToXml();
    }
};

TEST_F(ServerWorkTest, FreshCallsAreCompletedOrParkedByTheDecisionTable) {
    struct Case {
        const char* name;
        bool input;   // the call carries a chunk
        bool queued;  // the server has data for the device
        bool completed;
    };
    const Case cases[] = {
        {"nothing in, nothing out", false, false, false},
        {"chunk in", true, false, true},
        {"data out", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const utf_string device = std::string("dev-") + c.name;
        if (c.input) client.Send(kServerId, MemoryObject(100, "in"));
        if (c.queued) Server().Send(device, MemoryObject(100, "out"));
        byte_vector_t bytes;
        const utf_string xml = c.input ? NextRequest(bytes) : utf_string();
        ServerExchange exchange(device, xml, bytes);
        const auto call = MakeCall(exchange);
        Server().Add(device, call);
        if (c.completed) {
            ASSERT_TRUE(call->WaitCompleted());
            EXPECT_EQ(call->CompletedStatus(), 0u);
            EXPECT_NE(exchange.reply.GetCommand(), "");
        } else {
            ASSERT_TRUE(zvtest::WaitUntil([&] { return Server().IsWaiting(device); }));
            EXPECT_TRUE(AnyLogContains("device ID [" + device + "] call waiting : "));
            EXPECT_EQ(call->Completions(), 0);
            // A woken call is completed even with nothing to carry.
            EXPECT_TRUE(Server().WakeupCall(device));
            ASSERT_TRUE(call->WaitCompleted());
            EXPECT_FALSE(Server().IsWaiting(device));
        }
        ASSERT_TRUE(zvtest::WaitUntil([&] { return Server().GetProcessWorkQueueCount() == 0; }));
    }
}

TEST_F(ServerWorkTest, ParkedCallsAreReplacedAndMissedDevicesWokenAtOnce) {
    ServerExchange one("Dev", ""), two("Dev", ""), three("dev", "");
    const auto first = MakeCall(one);
    const auto second = MakeCall(two);
    Server().AddWaiting("Dev", first);
    Server().AddWaiting("DEV", second);
    ASSERT_TRUE(first->WaitCompleted());
    EXPECT_EQ(second->Completions(), 0);
    EXPECT_TRUE(Server().IsWaiting("dev"));

    // Data for a device without a parked call makes it missed; its next
    // parked call is woken at once and carries the data.
    Server().Send("late", MemoryObject(50, "for-late"));
    EXPECT_TRUE(AnyLogContains("device ID [late] added to set of missed calls"));
    EXPECT_TRUE(Server().IsMissed("late"));
    ServerExchange waiting("late", "");
    const auto call = MakeCall(waiting);
    Server().AddWaiting("late", call);
    ASSERT_TRUE(call->WaitCompleted());
    EXPECT_TRUE(AnyLogContains("device ID [late], immediate wakeup was requested."));
    EXPECT_FALSE(Server().IsMissed("late"));
    EXPECT_NE(waiting.reply.GetCommand().find("i_session"), std::string::npos);
    EXPECT_EQ(waiting.reply.Get().dataSize, 50u);

    // A fresh call takes the parked one along and completes it at its end.
    const auto fresh = MakeCall(three);
    Server().Add("dev", fresh);
    ASSERT_TRUE(second->WaitCompleted());
    ASSERT_TRUE(zvtest::WaitUntil([&] { return Server().IsWaiting("dev"); }));
    EXPECT_EQ(fresh->Completions(), 0);
}

TEST_F(ServerWorkTest, CancelledAndAbortedParkedCallsLeaveAtTheNextWake) {
    ServerExchange a("a", ""), b("b", ""), c("c", "");
    const auto cancelled = MakeCall(a);
    const auto aborted = MakeCall(b);
    const auto pending = MakeCall(c);
    Server().AddWaiting("a", cancelled);
    Server().AddWaiting("b", aborted);
    Server().AddWaiting("c", pending);
    std::vector<utf_string> devices;
    EXPECT_TRUE(Server().GetWaitingDevices(devices));
    EXPECT_EQ(devices, (std::vector<utf_string>{"a", "b", "c"}));
    cancelled->transportStatus = 0;
    aborted->transportStatus = 5;
    Server().Wakeup();
    // Cancelled: processed as woken, completed with success; aborted:
    // completed with its error as an abort; still pending: stays parked.
    ASSERT_TRUE(cancelled->WaitCompleted());
    ASSERT_TRUE(aborted->WaitCompleted());
    EXPECT_EQ(cancelled->CompletedStatus(), 0u);
    EXPECT_FALSE(cancelled->CompletedAbort());
    EXPECT_EQ(aborted->CompletedStatus(), 5u);
    EXPECT_TRUE(aborted->CompletedAbort());
    EXPECT_TRUE(Server().IsWaiting("c"));
    EXPECT_EQ(pending->Completions(), 0);
    // A device with a parked call is never expired from the client cache.
    Server().AddCache("c");
    EXPECT_FALSE(Server().CanExpireClient("c", ClientInfo_t()));
    EXPECT_TRUE(Server().CanExpireClient("a", ClientInfo_t()));
}

TEST_F(ServerWorkTest, SupersededCallsLeaveTheInputAndFailuresCompleteWithTheCode) {
    const auto older = std::make_shared<TestCall>();
    const auto newer = std::make_shared<TestCall>();
    EXPECT_TRUE(Server().IsProcessWorkCallValid("d", older));
    Server().AddProcessWorkQueue("d", older);
    Server().AddProcessWorkQueue("D", newer);
    EXPECT_FALSE(Server().IsProcessWorkCallValid("d", older));
    EXPECT_FALSE(Server().RemoveProcessWorkQueue("d", older));
    EXPECT_FALSE(Server().IsProcessWorkCallValid("d", nullptr));
    EXPECT_TRUE(Server().RemoveProcessWorkQueue("d", newer));
    EXPECT_EQ(Server().GetProcessWorkQueueCount(), 0u);

    // A call whose data is no exchange fails inside the work: it is
    // completed with the error's code.
    const auto broken = std::make_shared<TestCall>();
    Server().Add("x", broken);
    ASSERT_TRUE(broken->WaitCompleted());
    EXPECT_EQ(broken->CompletedStatus(), 22u);
    EXPECT_TRUE(AnyLogContains("completing call after exception : "));
    ASSERT_TRUE(zvtest::WaitUntil([&] { return Server().GetProcessWorkQueueCount() == 0; }));
}

// Its processing of a call holds on, once nothing was answered, until the
// pool is being shut down, so that the work ends while the processor goes.
class HoldingServer : public ServerQueueProcessorImpl {
public:
    // The event outlives the server.
    explicit HoldingServer(ywCore::manualresetevent& inOutput)
        : ServerQueueProcessorImpl("HoldingQP", 1, 2, 100), m_inOutput(inOutput) {}
    // Like every subclass with overrides: the thread stops before this part
    // goes. The pool, with the work held in ProcessOutput, is left to the
    // base's destructor, which is what this test is about.
    ~HoldingServer() override { StopProcessorThread(kDestructorStopMs); }
    bool ProcessOutput(const utf_string& deviceId, ServerManifestExchangeData_t& data,
                       SessionResults_t& results) override {
        const bool answered = ServerQueueProcessorImpl::ProcessOutput(deviceId, data, results);
        const ywCore::event_handle_t shutdown =
            GetCommandScheduler().GetThreadpool().GetShutdownEvent();
        m_inOutput.set();
        ywCore::WaitForSingleEvent(shutdown, 10000);
        return answered;
    }

private:
    ywCore::manualresetevent& m_inOutput;
};

TEST_F(ServerCallsTest, DestroyedWhileAWorkParksAMissedDevicesCall) {
    ywCore::manualresetevent inOutput{false};
    ServerExchange exchange("dev", "");
    const auto call = std::make_shared<TestCall>(exchange.data);
    auto server = std::make_unique<HoldingServer>(inOutput);
    server->Start();
    server->Add("dev", call);
    ASSERT_EQ(ywCore::WaitForSingleEvent(inOutput.GetHandle(), 10000), 0u);
    // No parked call yet: the device is missed, so the call the work parks
    // next is dispatched at once, with the processor half destroyed.
    EXPECT_FALSE(server->WakeupCall("dev"));
    server.reset();
    EXPECT_LE(call->Completions(), 1);
}

}  // namespace
