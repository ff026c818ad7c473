// Messages on their way to a plug-in process: the send work on the plug-in's
// route, collected by the plug-in's polls of its endpoint, and the usage
// reference the work holds for its whole life.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/plugins/WorkerProcessController.h"
#include "Agent.Service.Lib/routing/PluginAsyncSendWork.h"
#include "core/threading/AtomicCounter.h"
#include "plugin_fake.h"
#include "router_test_support.h"

namespace {

using namespace routingtest;
using plugintest::PluginFake;

constexpr const char* kDevice = "9b2c4d6e-1f3a-4b5c-8d7e-0a1b2c3d4e5f.YWWP";
constexpr const char* kNewDevice = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d.YWWP";

// The manager as a controller sees it; endpoints are left to the test.
class QuietManager : public IWorkerProcessManager {
public:
    IPluginHost& GetHost() override { throw std::logic_error("no agent state here"); }
    int Wakeup() override { return 0; }
    ywCore::event_handle_t GetShutdownEvent() override { return m_stop.GetHandle(); }
    void AddIpcEndpoint(const utf_string&, const utf_string&) override {}
    bool RemoveIpcEndpoint(const utf_string&, const utf_string&) override { return false; }
    bool EnsurePreload(const utf_string&, const utf_string&) override { return false; }
    PluginManifest_t GetPluginInfo(const utf_string&) override { return PluginManifest_t(); }
    PluginRestartTimer_t GetPluginRestartTimer() override { return PluginRestartTimer_t(); }
    double GetIdleShutdownTimeout() override { return 30.0; }
    DWORD GetWaitRegisterTimeout() override { return 1000; }

private:
    ywCore::manualresetevent m_stop;
};

// A controller whose process counts as registered under the device ID it
// is given: it hands out references without starting anything.
class RegisteredController : public WorkerProcessController {
public:
    using WorkerProcessController::WorkerProcessController;
    WorkerProcessProxy_t Proxy(bool notify) { return MakeProxy(notify); }
};

class PluginSendWorkTest : public RouterTest {
protected:
    void SetUp() override {
        RouterTest::SetUp();
        RunForReal();
        state.onCreatePluginSendWork = [this](const AgentMessage_t& message,
                                              const MessageRoutingInfo_t& route,
                                              bool sendFailureResponse, bool ignoreNotConnected,
                                              const WorkerProcessProxy_t& proxy) {
            return std::make_shared<PluginAsyncSendWork>(state, message, route, sendFailureResponse,
                                                         ignoreNotConnected, proxy);
        };
    }
    void TearDown() override {
        ipc.reset();
        RouterTest::TearDown();
    }
    // The route the router gives a plug-in's messages.
    MessageRoutingInfo_t Route(const utf_string& deviceId) {
        return MessageRoutingInfo_t(&pair.sync, true, deviceId,
                                    AgentTaskHandlerNames::kAgentToPlugin);
    }
    std::shared_ptr<PluginAsyncSendWork> Make(const AgentMessage_t& message,
                                              const WorkerProcessProxy_t& proxy) {
        return std::make_shared<PluginAsyncSendWork>(state, message, Route(proxy.GetDeviceID()),
                                                     true, true, proxy);
    }
    // A controller whose registered process has the device ID.
    std::shared_ptr<RegisteredController> Controller(const utf_string& deviceId) {
        PluginManifest_t manifest;
        manifest.id = "Discovery";
        manifest.processType = "exe";
        manifest.fileName = "discovery";
        manifest.ipcProtocol = "ipc_mq_v1";
        auto controller = std::make_shared<RegisteredController>(manager, manifest);
        controller->SetDeviceID(deviceId);
        return controller;
    }
    // Polls until the plug-in got `count` messages and the work completed.
    bool PollUntilDelivered(PluginFake& plugin, const ywCore::threadwork_ptr_t& work,
                            std::size_t count) {
        return zvtest::WaitUntil(
            [&] {
                plugin.Poll();
                return PeerInbox::Get().Count() == count &&
                       CMessageRouter::WaitWorkCompletion(work, 0, 0, nullptr);
            },
            std::chrono::milliseconds(10000));
    }
    static AgentMessage_t ForPlugin(const char* timeout = nullptr) {
        auto message = Request("Report", "Discovery");
        if (timeout) message.SetTimeout(timeout);
        return message;
    }

    QuietManager manager;
    std::unique_ptr<LocalIpcServer> ipc;
};

TEST_F(PluginSendWorkTest, ARoutedMessageIsCollectedAtThePluginsNextPoll) {
    ipc = plugintest::StartIpcServer(pair.syncQP);
    ipc->AddEndpoint("ipc_mq_v1", kDevice);
    PluginFake plugin(kDevice, kDevice, kAgentId);
    plugin.Poll();  // the plug-in is a connected client now
    state.plugins.Add("Discovery", {true, kDevice, ""});
    auto message = ForPlugin();
    auto work = router.SubmitWork(message, true, false);
    ASSERT_NE(std::dynamic_pointer_cast<PluginAsyncSendWork>(work), nullptr);
    ASSERT_TRUE(PollUntilDelivered(plugin, work, 1));
    const auto delivered = PeerInbox::Get().All().at(0);
    EXPECT_EQ(delivered.message.GetMessageId(), message.GetMessageId());
    EXPECT_EQ(delivered.dataNames, std::vector<utf_string>{"TaskProperties"});
    EXPECT_TRUE(state.Routes().empty());
}

TEST_F(PluginSendWorkTest, AMessageForADeviceNotYetConnectedWaitsForItsFirstPoll) {
    ipc = plugintest::StartIpcServer(pair.syncQP);
    ipc->AddEndpoint("ipc_mq_v1", kDevice);
    ASSERT_FALSE(pair.syncQP.IsClientConnected(kDevice));
    auto work = Make(ForPlugin(), WorkerProcessProxy_t(kDevice));
    pair.pool.GetThreadpool().submitwork(work);
    ASSERT_TRUE(zvtest::WaitUntil([&] { return pair.syncQP.HasSendData(kDevice); }));
    PluginFake plugin(kDevice, kDevice, kAgentId);
    ASSERT_TRUE(PollUntilDelivered(plugin, work, 1));
    EXPECT_NE(work->GetSendStatus(), 0);
}

TEST_F(PluginSendWorkTest, ThePluginIsInUseUntilTheLastOfItsWorksIsGone) {
    auto counter = std::make_shared<ywCore::AtomicCounter_t>();
    std::shared_ptr<PluginAsyncSendWork> first;
    std::shared_ptr<PluginAsyncSendWork> second;
    {
        const WorkerProcessProxy_t proxy(kDevice, counter, false, {});
        first = Make(ForPlugin(), proxy);
        second = Make(ForPlugin(), proxy);
        EXPECT_EQ(counter->get(), 3);
    }
    EXPECT_EQ(counter->get(), 2);
    first.reset();
    EXPECT_EQ(counter->get(), 1);
    EXPECT_EQ(counter->WaitForZero(0), WAIT_TIMEOUT);
    second.reset();
    EXPECT_EQ(counter->get(), 0);
    EXPECT_EQ(counter->WaitForZero(0), 0u);
}

TEST_F(PluginSendWorkTest, ReleasingAWorkStampsActivityOnlyWithTheNotifyFlagAlsoAfterAFailure) {
    // Nobody polls: every send fails at its limit, the larger of the
    // message's "Timeout" and the client cache time.
    pair.syncQP.SetClientCacheTimeout(0.2);
    for (const bool notify : {false, true}) {
        SCOPED_TRACE(notify ? "notify" : "no notify");
        state.ClearRoutes();
        auto controller = Controller(kDevice);
        // The reference the router took goes once the work holds its copy.
        auto work = Make(ForPlugin("0.1"), controller->Proxy(notify));
        const double taken = controller->GetLastActivity();
        EXPECT_EQ(taken >= 0.0, notify);
        pair.pool.GetThreadpool().submitwork(work);
        ASSERT_TRUE(CMessageRouter::WaitWorkCompletion(work, 10000, 0, nullptr));
        EXPECT_EQ(work->GetTotalTimeout(), 200u);
        EXPECT_EQ(work->GetSendStatus(), 0);
        EXPECT_EQ(controller->GetLastActivity(), taken);
        work.reset();
        ASSERT_TRUE(zvtest::WaitUntil([&] { return controller->GetUsageCounter()->get() == 0; }));
        if (notify) {
            EXPECT_GT(controller->GetLastActivity(), taken);
        } else {
            EXPECT_EQ(controller->GetLastActivity(), -1.0);
        }
        ASSERT_EQ(state.Routes().size(), 1u);
        EXPECT_EQ(state.Routes()[0].message.GetResponseStatus(), "DeliveryFailed");
    }
}

TEST_F(PluginSendWorkTest, TheTimeLimitIsTheClientCacheTimeWhenTheMessagesTimeoutIsShorter) {
    pair.syncQP.SetClientCacheTimeout(120.0);
    const struct {
        const char* timeout;
        DWORD limit;
    } cases[] = {{"1", 120000}, {"300", 300000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout);
        auto work = Make(ForPlugin(c.timeout), WorkerProcessProxy_t(kDevice));
        work->OnStart();
        EXPECT_EQ(work->GetTotalTimeout(), c.limit);
    }
}

TEST_F(PluginSendWorkTest, AMessageForARestartedPluginsOldDeviceFailsAtItsLimit) {
    pair.syncQP.SetClientCacheTimeout(0.5);
    ipc = plugintest::StartIpcServer(pair.syncQP);
    ipc->AddEndpoint("ipc_mq_v1", kNewDevice);
    PluginFake restarted(kNewDevice, kNewDevice, kAgentId);
    auto message = ForPlugin("0.5");
    auto work = Make(message, WorkerProcessProxy_t(kDevice));
    pair.pool.GetThreadpool().submitwork(work);
    const auto start = std::chrono::steady_clock::now();
    while (!CMessageRouter::WaitWorkCompletion(work, 0, 0, nullptr) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        restarted.Poll();
    }
    ASSERT_TRUE(CMessageRouter::WaitWorkCompletion(work, 0, 0, nullptr));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
    EXPECT_EQ(work->GetSendStatus(), 0);
    EXPECT_EQ(PeerInbox::Get().Count(), 0u);
    ASSERT_EQ(state.Routes().size(), 1u);
    EXPECT_EQ(state.Routes()[0].message.GetResponseTo(), message.GetMessageId());
    EXPECT_EQ(ErrorOf(state.Routes()[0].message).code, 34u);
}

}  // namespace
