// Where the router sends a message: the agent's own service, a plug-in on
// the synchronous processor, or the server; the error responses of plug-ins
// it cannot reach; the admission rule of the send queues; the redirect of
// agent operations to the discovery plug-in.
#include <gtest/gtest.h>

#include "router_test_support.h"

namespace {

using namespace routingtest;
using zvtest::AnyLogContains;

constexpr const char* kPluginDevice = "9b2c1d3e-0000-4000-8000-00000000abcd.YWWP";

std::string Upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST_F(RouterTest, AgentServiceOnTheAgentsDeviceRunsAsAgentMessageWork) {
    // Both names compare without regard to case.
    auto message = Request("GetDetails", "agentservice", Upper(kAgentId));
    const auto work = router.SubmitWork(message, true, false);
    const auto works = SubmittedOf<AgentMessageWork>();
    ASSERT_EQ(works.size(), 1u);
    EXPECT_EQ(work, state.Submitted().at(0));
    EXPECT_EQ(works[0]->GetMessage().GetMessageType(), "GetDetails");
    EXPECT_TRUE(works[0]->GetSendFailureResponse());
    EXPECT_TRUE(state.Routes().empty());
    EXPECT_TRUE(AnyLogContains("executing Agent message: "));
}

struct PluginErrorCase {
    const char* recipient;
    bool registered;
    const char* text;
};

TEST_F(RouterTest, UnreachablePluginsAreAnsweredOnlyWhenAsked) {
    state.plugins.Add("off", {false, kPluginDevice, ""});
    const PluginErrorCase cases[] = {
        {"", false, "Plugin [] is not registered"},
        {"nope", false, "Plugin [nope] is not registered"},
        {"off", true, "Plugin [off] is disabled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recipient);
        agenttest::FakeAgentState fresh;
        fresh.deviceId = kAgentId;
        fresh.plugins.Add("off", {false, kPluginDevice, ""});
        CMessageRouter freshRouter(fresh);

        auto message = Request("GetStatus", c.recipient);
        EXPECT_FALSE(freshRouter.SubmitWork(message, true, true));
        const auto routes = fresh.Routes();
        ASSERT_EQ(routes.size(), 1u);
        const auto& response = routes[0].message;
        EXPECT_FALSE(routes[0].sendFailureResponse);
        EXPECT_EQ(response.GetResponseTo(), message.GetMessageId());
        EXPECT_EQ(response.GetSenderId(), "AgentService");
        EXPECT_EQ(response.GetTargetEndpointId(), kServerId);
        EXPECT_EQ(response.GetResponseStatus(), "DeliveryFailed");
        EXPECT_EQ(response.GetMessageData(),
                  std::string("{\"errorCode\":22,\"errorMessage\":\"") + c.text + "\"}");
        EXPECT_TRUE(fresh.Submitted().empty());
        EXPECT_TRUE(AnyLogContains(std::string("sending response [") + c.text));

        // Without a failure response nothing goes back.
        EXPECT_FALSE(freshRouter.SubmitWork(message, false, true));
        EXPECT_EQ(fresh.Routes().size(), 1u);
        EXPECT_TRUE(
            AnyLogContains(std::string("response was not required [") + c.text + "], message: "));
    }
}

TEST_F(RouterTest, RegisteredConnectedPluginGetsASendWorkOnTheSyncProcessor) {
    AddPlugin("Worker", kPluginDevice);
    pair.syncQP.AddCache(kPluginDevice);
    auto message = Request("DoWork", "worker");
    const auto work = router.SubmitWork(message, true, true);
    ASSERT_TRUE(work);
    ASSERT_EQ(pluginRoutes.size(), 1u);
    EXPECT_EQ(pluginRoutes[0].taskManager, &pair.sync);
    EXPECT_TRUE(pluginRoutes[0].pollBased);
    EXPECT_EQ(pluginRoutes[0].deviceID, kPluginDevice);
    EXPECT_EQ(pluginRoutes[0].serverHandler, "wph_Agent2PluginHandler");
    EXPECT_EQ(state.Submitted(), std::vector<ywCore::threadwork_ptr_t>{work});
    EXPECT_TRUE(AnyLogContains("sending plugin [worker] message, queue size[0], device ID[" +
                               std::string(kPluginDevice) + "], connected[1], message: "));
}

TEST_F(RouterTest, AFailingPluginProxyIsAnsweredLikeADroppedMessage) {
    state.plugins.Add("Broken", {true, kPluginDevice, "start failed"});
    auto message = Request("DoWork", "Broken");
    EXPECT_FALSE(router.SubmitWork(message, true, true));
    EXPECT_TRUE(AnyLogContains("plugin [Broken] failure, error ["));
    const auto routes = state.Routes();
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].message.GetMessageData(),
              "{\"errorCode\":22,\"errorMessage\":\"MessageData: DeliveryFailed, message was not "
              "persisted\"}");
    EXPECT_TRUE(state.Submitted().empty());
}

TEST_F(RouterTest, OtherTargetsGoToTheServer) {
    auto message = Request("Report", "ZUR", kServerId);
    const auto work = router.SubmitWork(message, true, true);
    const auto sends = SubmittedOf<AgentAsyncSendWork>();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(work, sends[0]);
    EXPECT_EQ(sends[0]->GetCallback()->GetDeviceId(), kServerId);
    EXPECT_EQ(sends[0]->GetCallback()->GetTargetHandler(), "amsh_Agent2AMSHandler");
    EXPECT_FALSE(sends[0]->IsPollBased());
    EXPECT_TRUE(AnyLogContains("sending ZUR message, queue size[0], device ID[" +
                               std::string(kServerId) +
                               "], connected[1], pollBased[0], message: "));
}

struct AdmissionCase {
    long limit;
    std::size_t queued;
    bool connected;
    bool sent;
};

TEST_F(RouterTest, AQueueOfExactlyTheLimitStillAdmitsOneMore) {
    const AdmissionCase cases[] = {
        {256, 256, true, true},   {256, 257, true, false}, {-256, 256, true, true},
        {-256, 257, true, false}, {256, 0, false, false},
    };
    for (const auto& c : cases) {
        for (bool failureResponse : {true, false}) {
            SCOPED_TRACE(std::to_string(c.limit) + "/" + std::to_string(c.queued) + "/" +
                         std::to_string(c.connected) + "/" + std::to_string(failureResponse));
            RoutingPair fresh;
            agenttest::FakeAgentState freshState;
            freshState.deviceId = kAgentId;
            freshState.amsDeviceId = kServerId;
            freshState.syncTaskManager = &fresh.sync;
            freshState.asyncTaskManager = &fresh.async;
            freshState.maxSendQueueLength = c.limit;
            CMessageRouter freshRouter(freshState);
            if (!c.connected) fresh.asyncQP.DisconnectClient(kServerId);
            Fill(fresh.asyncQP, kServerId, c.queued);
            zvtest::ClearLog();

            auto message = Request("Report", "ZUR", kServerId);
            const auto work = freshRouter.SubmitWork(message, failureResponse, true);
            EXPECT_EQ(static_cast<bool>(work), c.sent);
            EXPECT_EQ(freshState.Submitted().size(), c.sent ? 1u : 0u);
            EXPECT_TRUE(AnyLogContains(std::string(c.sent ? "sending" : "dropping") +
                                       " ZUR message, queue size[" + std::to_string(c.queued)));
            const auto routes = freshState.Routes();
            if (c.sent || !failureResponse) {
                EXPECT_TRUE(routes.empty());
                continue;
            }
            ASSERT_EQ(routes.size(), 1u);
            EXPECT_EQ(routes[0].message.GetMessageData(),
                      "{\"errorCode\":22,\"errorMessage\":\"MessageData: DeliveryFailed, message "
                      "was not persisted\"}");
            EXPECT_FALSE(routes[0].sendFailureResponse);
        }
    }
}

TEST_F(RouterTest, APluginThatIsNotConnectedAfterItsProxyWasTakenDropsTheMessage) {
    AddPlugin("Worker", kPluginDevice);
    auto message = Request("DoWork", "Worker");
    EXPECT_FALSE(router.SubmitWork(message, true, true));
    EXPECT_TRUE(AnyLogContains("dropping plugin [Worker] message, queue size[0]"));
    EXPECT_TRUE(state.Submitted().empty());
    ASSERT_EQ(state.Routes().size(), 1u);
    EXPECT_EQ(ErrorOf(state.Routes()[0].message).code, 22u);
}

TEST_F(RouterTest, ADroppedResponseThatFailedOrAShutdownGetsNoFailureResponse) {
    pair.asyncQP.DisconnectClient(kServerId);
    auto failed = Request("GetDetails", "ZUR", kServerId);
    failed.SetResponseTo("0a1b2c3d-0000-4000-8000-000000000001");
    failed.SetResponseStatus("DeliveryFailed");
    auto shutdown = Request("infraShutdownPlugin", "ZUR", kServerId);
    for (auto* message : {&failed, &shutdown}) {
        EXPECT_FALSE(router.SubmitWork(*message, true, true));
    }
    EXPECT_TRUE(state.Routes().empty());
    EXPECT_EQ(zvtest::LinesContaining("response was not required [MessageData: DeliveryFailed, "
                                      "message was not persisted], message: ")
                  .size(),
              2u);
}

TEST_F(RouterTest, ServerRouteFollowsAttachmentsPollingClientsAndTheHttpServer) {
    auto message = Request("Report", "ZUR", kServerId);
    auto route = router.GetAmsRoutingInfo(message);
    EXPECT_EQ(route.taskManager, &pair.async);
    EXPECT_FALSE(route.pollBased);
    EXPECT_EQ(route.deviceID, kServerId);
    EXPECT_EQ(route.serverHandler, "amsh_Agent2AMSHandler");

    message.GetFiles().push_back(std::make_shared<ywAsyncRpcCommon::CMemoryData>("a.txt"));
    route = router.GetAmsRoutingInfo(message);
    EXPECT_EQ(route.deviceID, "5a1e0c3d-7e2f-4b6a-9c01-3f2e1d0c9b8a.AMSF");

    state.httpServer = true;
    message.GetFiles().clear();
    route = router.GetAmsRoutingInfo(message);
    EXPECT_EQ(route.taskManager, &pair.sync);
    EXPECT_TRUE(route.pollBased);
    EXPECT_EQ(route.deviceID, kServerId);

    // A target that polls the synchronous processor is reached there as
    // itself.
    const utf_string poller = "6b7c8d9e-0000-4000-8000-000000000002.ZUR";
    pair.syncQP.AddCache(poller);
    message.SetTargetEndpointId(poller);
    route = router.GetAmsRoutingInfo(message);
    EXPECT_EQ(route.taskManager, &pair.sync);
    EXPECT_TRUE(route.pollBased);
    EXPECT_EQ(route.deviceID, poller);
}

TEST_F(RouterTest, AgentOperationsAreRedirectedToDiscoveryWithItsStartProperties) {
    AddPlugin("Discovery", kPluginDevice);
    pair.syncQP.AddCache(kPluginDevice);
    auto message = Request("reboot", "AgentService");
    EXPECT_TRUE(router.PreprocessMessage(message));
    EXPECT_EQ(message.GetRecipientId(), "Discovery");
    for (const char* key : {"_dir_staging", "_dir_plugins", "_agent_path", "pkg_distro",
                            "pkg_osversion", "pkg_cpuarch"}) {
        EXPECT_TRUE(message.Has(key)) << key;
    }
    EXPECT_TRUE(AnyLogContains("redirecting to plugin [Discovery] message: "));
    EXPECT_TRUE(AnyLogContains("added directories properties for Discovery plugin [Discovery]"));

    // Routed, the redirected message goes to the plug-in.
    auto routed = Request("Reboot", "AgentService");
    ASSERT_TRUE(router.SubmitWork(routed, true, true));
    ASSERT_EQ(pluginRoutes.size(), 1u);
    EXPECT_EQ(pluginRoutes[0].deviceID, kPluginDevice);

    // Only messages for the agent's own service are redirected.
    auto other = Request("AgentRestart", "Worker");
    EXPECT_FALSE(router.PreprocessMessage(other));
    EXPECT_EQ(other.GetRecipientId(), "Worker");
    EXPECT_FALSE(other.Has("_dir_staging"));
    EXPECT_FALSE(other.Has("_origin_channel"));
    EXPECT_EQ(CMessageRouter::RedirectSet().size(), 9u);
}

TEST_F(RouterTest, DiscoveryIsToldTheChannelFromTheStampNotFromTheMessage) {
    using Kind = ywAsyncRpcCommon::MessageOrigin_t::Kind;
    const struct {
        const char* name;
        Kind kind;
        bool authenticated;
        // What the sender put into the message itself, if anything.
        const char* claimKey;
        const char* claimValue;
        const char* channel;
    } cases[] = {
        {"the agent itself", Kind::Agent, false, nullptr, nullptr, "agent"},
        {"server, pinned channel", Kind::Server, true, nullptr, nullptr, "server"},
        {"server, plain HTTP", Kind::Server, false, nullptr, nullptr, "server-plain"},
        {"plug-in", Kind::Plugin, false, nullptr, nullptr, "plugin"},
        {"peer not told apart", Kind::Unknown, false, nullptr, nullptr, "plugin"},
        {"plain server claiming a pinned one", Kind::Server, false, "_origin_channel", "server",
         "server-plain"},
        {"plain server claiming the agent", Kind::Server, false, "_Origin_Channel", "agent",
         "server-plain"},
        {"plug-in claiming the agent", Kind::Plugin, false, "_ORIGIN_CHANNEL", "agent", "plugin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* recipient : {"Discovery", "AgentService"}) {
            SCOPED_TRACE(recipient);
            // Sent to the agent's service, the restart is redirected first.
            auto message =
                Request(*recipient == 'D' ? "GetMachineInfo" : "AgentRestart", recipient);
            ywAsyncRpcCommon::MessageOrigin_t origin;
            origin.kind = c.kind;
            origin.authenticatedChannel = c.authenticated;
            message.SetOrigin(origin);
            if (c.claimKey) message.Set(c.claimKey, c.claimValue);
            router.PreprocessMessage(message);
            // One entry, spelled as the plug-in reads it.
            std::vector<std::string> keys;
            for (const auto& entry : message) {
                if (zv::string::iequal(entry.first, "_origin_channel")) keys.push_back(entry.first);
            }
            EXPECT_EQ(keys, std::vector<std::string>{"_origin_channel"});
            EXPECT_EQ(message.GetValue("_origin_channel"), c.channel);
        }
    }
}

TEST_F(RouterTest, RoutesAskTheirQueueProcessorAndRefuseToWorkWithoutOne) {
    const MessageRoutingInfo_t empty;
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { empty.EnsureValid(); }, [&] { empty.QueueSize(); }, [&] { empty.IsConnected(); },
             [&] { empty.ClientCacheTimeout(); }}) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const w32_exception& e) {
            EXPECT_EQ(e.GetErrorCode(), 22u);
            EXPECT_STREQ(e.what(), "invalid routing information");
        }
    }
    EXPECT_TRUE(AnyLogContains("invalid routing information"));

    const MessageRoutingInfo_t route(&pair.sync, true, kPluginDevice, "h");
    EXPECT_TRUE(AnyLogContains("deviceID [" + std::string(kPluginDevice) +
                               "], pollBased [1], serverHandler [h]"));
    EXPECT_FALSE(route.IsConnected());
    pair.syncQP.AddCache(kPluginDevice);
    EXPECT_TRUE(route.IsConnected());
    Fill(pair.syncQP, kPluginDevice, 3);
    EXPECT_EQ(route.QueueSize(), 3u);
    pair.syncQP.SetClientCacheTimeout(600.0);
    EXPECT_DOUBLE_EQ(route.ClientCacheTimeout(), 600.0);
}

}  // namespace
