// What a plug-in may ask of the agent: the router decides on the origin the
// transport stamped on the message, never on the message's own addressing,
// and refuses server-only operations, agent requests outside the plug-ins'
// share and the job engine's scheduler traffic.
#include <gtest/gtest.h>

#include "AsyncRpcCommon/message/DeviceId.h"
#include "router_test_support.h"

namespace {

using namespace routingtest;
using ywAsyncRpcCommon::MessageOrigin_t;
using zvtest::AnyLogContains;

constexpr const char* kDiscoveryDevice = "11111111-0000-4000-8000-000000000001.YWWP";
constexpr const char* kJobEngineDevice = "22222222-0000-4000-8000-000000000002.YWWP";
constexpr const char* kOtherDevice = "33333333-0000-4000-8000-000000000003.YWWP";

enum class From { Server, Discovery, Other, Unknown };

struct SenderCase {
    const char* type;
    const char* recipient;
    bool response;
    From from;
    bool refused;
};

MessageOrigin_t OriginOf(From from) {
    MessageOrigin_t origin;
    switch (from) {
        case From::Server:
            origin.kind = MessageOrigin_t::Kind::Server;
            origin.senderDeviceId = kServerId;
            break;
        case From::Discovery:
            origin.kind = MessageOrigin_t::Kind::Plugin;
            origin.senderDeviceId = kDiscoveryDevice;
            origin.pluginId = "Discovery";
            break;
        case From::Other:
            origin.kind = MessageOrigin_t::Kind::Plugin;
            origin.senderDeviceId = kOtherDevice;
            origin.pluginId = "Other";
            break;
        case From::Unknown:
            origin.kind = MessageOrigin_t::Kind::Unknown;
            origin.senderDeviceId = "44444444-0000-4000-8000-000000000004.YWWP";
            break;
    }
    return origin;
}

class SendersTest : public RouterTest {
protected:
    void SetUp() override {
        RouterTest::SetUp();
        AddPlugin("Discovery", kDiscoveryDevice);
        AddPlugin("JobEngine", kJobEngineDevice);
        AddPlugin("Other", kOtherDevice);
        for (const char* device : {kDiscoveryDevice, kJobEngineDevice, kOtherDevice}) {
            pair.syncQP.AddCache(device);
        }
    }
};

TEST_F(SendersTest, PluginsMayNotAskForWhatOnlyTheServerMay) {
    const SenderCase cases[] = {
        // Server-only operations, to the agent and to any plug-in.
        {"Reboot", "AgentService", false, From::Other, true},
        {"Reboot", "AgentService", false, From::Discovery, true},
        {"Reboot", "AgentService", false, From::Server, false},
        {"InstallPlugins", "AgentService", false, From::Other, true},
        {"InstallPlugins", "AgentService", false, From::Server, false},
        {"InstallPlugins", "Discovery", false, From::Other, true},
        {"InstallPlugins", "Discovery", false, From::Unknown, true},
        {"InstallPlugins", "Discovery", false, From::Server, false},
        {"setloglevel", "Other", false, From::Discovery, true},
        // The plug-ins' share of the agent's own service.
        {"GetAgentConfigData", "AgentService", false, From::Other, false},
        {"infraPing", "AgentService", false, From::Other, false},
        {"GetDetails", "AgentService", false, From::Other, true},
        {"GetDetails", "AgentService", true, From::Other, false},
        {"KillPlugin", "AgentService", false, From::Other, true},
        {"KillPlugin", "AgentService", false, From::Discovery, false},
        // The job engine's scheduler traffic.
        {"AddJob", "JobEngine", false, From::Other, true},
        {"addjob", "jobengine", false, From::Discovery, true},
        {"AddJob", "JobEngine", false, From::Server, false},
        {"ProcessFinishedJobs", "JobEngine", true, From::Other, true},
        {"ProcessFinishedJobs", "JobEngine", true, From::Server, false},
        {"ConfigEvent", "JobEngine", false, From::Other, true},
        {"ConfigEvent", "JobEngine", false, From::Discovery, false},
        {"JobStatus", "JobEngine", false, From::Other, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " to " + c.recipient + " from " +
                     MessageOrigin_t::KindName(OriginOf(c.from).kind) + " " +
                     OriginOf(c.from).pluginId + (c.response ? " (response)" : ""));
        agenttest::FakeAgentState fresh;
        fresh.deviceId = kAgentId;
        fresh.amsDeviceId = kServerId;
        fresh.syncTaskManager = &pair.sync;
        fresh.asyncTaskManager = &pair.async;
        fresh.plugins.Add("Discovery", {true, kDiscoveryDevice, ""});
        fresh.plugins.Add("JobEngine", {true, kJobEngineDevice, ""});
        fresh.plugins.Add("Other", {true, kOtherDevice, ""});
        fresh.onCreatePluginSendWork = state.onCreatePluginSendWork;
        CMessageRouter freshRouter(fresh);
        zvtest::ClearLog();

        auto message = Request(c.type, c.recipient);
        if (c.response) {
            message.SetResponseTo("0a1b2c3d-0000-4000-8000-000000000001");
            message.SetResponseStatus("ValidResponse");
        }
        message.SetOrigin(OriginOf(c.from));
        const auto work = freshRouter.SubmitWork(message, true, true);

        const std::string id = OriginOf(c.from).pluginId;
        const auto routes = fresh.Routes();
        if (!c.refused) {
            EXPECT_TRUE(work);
            EXPECT_EQ(fresh.Submitted().size(), 1u);
            EXPECT_TRUE(routes.empty());
            EXPECT_FALSE(AnyLogContains("refusing message type ["));
            continue;
        }
        EXPECT_TRUE(fresh.Submitted().empty());
        EXPECT_TRUE(AnyLogContains(std::string("refusing message type [") + c.type +
                                   "] from plugin [" + id + "], message: "));
        ASSERT_EQ(routes.size(), 1u);
        const auto& response = routes[0].message;
        EXPECT_FALSE(routes[0].sendFailureResponse);
        EXPECT_EQ(response.GetResponseTo(), message.GetMessageId());
        EXPECT_EQ(response.GetResponseStatus(), "ErrorProcessingRequest");
        EXPECT_EQ(response.GetMessageData(), std::string("{\"errorCode\":13,\"errorMessage\":"
                                                         "\"Message type [") +
                                                 c.type + "] is not allowed from plugin [" + id +
                                                 "]\"}");
    }
}

// A plug-in registered before the agent knew its server's device ID sends
// its results with an empty target: they go to the server, addressed to it,
// and are not taken for the scheduler traffic plug-ins may not send.
TEST_F(SendersTest, AnUnaddressedMessageOfAPluginGoesToTheServer) {
    auto message = Request("ProcessFinishedJobs", "JobEngine", "");
    message.SetSourceEndpointId(kAgentId);
    MessageOrigin_t origin;
    origin.kind = MessageOrigin_t::Kind::Plugin;
    origin.senderDeviceId = kJobEngineDevice;
    origin.pluginId = "JobEngine";
    message.SetOrigin(origin);
    const auto work = router.SubmitWork(message, true, true);
    const auto sends = SubmittedOf<AgentAsyncSendWork>();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(work, sends[0]);
    EXPECT_EQ(sends[0]->GetCallback()->GetDeviceId(), kServerId);
    EXPECT_EQ(sends[0]->GetMessage().GetTargetEndpointId(),
              ywAsyncRpcCommon::GetNoSuffixDeviceID(kServerId).first);
    EXPECT_FALSE(AnyLogContains("refusing message type ["));
    EXPECT_TRUE(state.Routes().empty());
}

TEST_F(SendersTest, AMessageThatClaimsToComeFromTheServerIsJudgedByItsTransport) {
    auto message = Request("AgentUpgrade");
    message.SetSenderId("AgentService");
    message.SetSourceEndpointId(kServerId);
    message.SetOrigin(OriginOf(From::Other));
    router.SubmitWork(message, true, true);
    EXPECT_TRUE(state.Submitted().empty());
    ASSERT_EQ(state.Routes().size(), 1u);
    EXPECT_EQ(ErrorOf(state.Routes()[0].message).code, 13u);
    EXPECT_TRUE(AnyLogContains("refusing message type [AgentUpgrade] from plugin [Other]"));

    // Messages of the agent itself, and of plug-ins to the server, pass.
    auto own = Request("AgentUpgrade");
    router.SubmitWork(own, true, true);
    EXPECT_EQ(SubmittedOf<AgentMessageWork>().size(), 1u);
    auto toServer = Request("Reboot", "ZUR", kServerId);
    toServer.SetOrigin(OriginOf(From::Other));
    router.SubmitWork(toServer, true, true);
    EXPECT_EQ(SubmittedOf<AgentAsyncSendWork>().size(), 1u);
}

}  // namespace

namespace {

using namespace routingtest;

TEST_F(SendersTest, AddressingAnotherPluginsDeviceDirectlyPassesNoMoreThanTheAgent) {
    // Plug-ins poll the agent's synchronous processor, so each plug-in's
    // device is a connected client there: a message targeted at one would
    // reach that plug-in without passing the agent's own checks.
    const struct {
        const char* type;
        const char* recipient;
        const char* target;
        bool refused;
    } cases[] = {
        {"InstallPlugins", "Discovery", kDiscoveryDevice, true},
        {"AddJob", "JobEngine", kJobEngineDevice, true},
        {"reboot", "AgentService", kDiscoveryDevice, true},
        {"JobStatus", "JobEngine", kJobEngineDevice, false},
        // The server is no plug-in: what goes to it passes.
        {"InstallPlugins", "ZUR", kServerId, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " to " + c.target);
        state.ClearRoutes();
        const auto before = state.Submitted().size();
        zvtest::ClearLog();
        auto message = Request(c.type, c.recipient, c.target);
        MessageOrigin_t origin;
        origin.kind = MessageOrigin_t::Kind::Plugin;
        origin.senderDeviceId = kOtherDevice;
        origin.pluginId = "Other";
        message.SetOrigin(origin);
        router.SubmitWork(message, true, true);
        if (!c.refused) {
            EXPECT_EQ(state.Submitted().size(), before + 1);
            EXPECT_FALSE(AnyLogContains("refusing message type ["));
            continue;
        }
        EXPECT_EQ(state.Submitted().size(), before);
        EXPECT_TRUE(AnyLogContains(std::string("refusing message type [") + c.type +
                                   "] from plugin [Other], message: "));
        ASSERT_EQ(state.Routes().size(), 1u);
        EXPECT_EQ(ErrorOf(state.Routes()[0].message).code, 13u);
    }
}

}  // namespace
