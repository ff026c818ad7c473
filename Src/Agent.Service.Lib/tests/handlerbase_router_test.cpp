// The task handler base in front of the real router: the origin it stamps
// from the transport is what the router's sender check decides on, whatever
// the message claims.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Agent.Service.Lib/routing/AgentTaskHandlerBase.h"
#include "AsyncRpcCommon/queues/SessionEntry.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "router_test_support.h"

namespace {

using namespace routingtest;
using ywAsyncRpcCommon::SessionResult_t;

class HandlerBaseRouterTest : public RouterTest {
protected:
    void SetUp() override {
        RouterTest::SetUp();
        RunForReal();
        AddPlugin("p", "p.YWWP");
        AgentStateForHandlers() = &state;
        for (PairTaskManager* manager : {&pair.sync, &pair.async}) {
            manager->AddTaskHandler("ah_AMS2AgentHandler", &MakeAgentHandler<AMS2AgentTaskHandler>);
        }
    }

    // The message arrives as a one-object task from the device on the task
    // manager, as its queue processor reports a finished transfer.
    void Deliver(PairTaskManager& manager, QueueProcessor& processor, const utf_string& device,
                 const std::string& taskId, const AgentMessage_t& message) {
        const auto data = message.GetTaskPropertiesData("");
        auto& properties = data->GetProperties();
        properties.Set(ywAsyncRpcCommon::kTaskIdProperty, taskId);
        properties.Set(ywAsyncRpcCommon::kTaskHandlerProperty, "ah_AMS2AgentHandler");
        properties.Set(ywAsyncRpcCommon::kTaskCreateProperty, "1");
        properties.Set(ywAsyncRpcCommon::kAllSentProperty, "1");
        manager.OnReceiveCompleteImpl(
            processor, device,
            SessionResult_t(std::make_shared<ywAsyncRpcCommon::SessionEntry_t>(data, utf_string()),
                            ywAsyncRpcCommon::kSessionReceived, 0, utf_string()));
    }
};

TEST_F(HandlerBaseRouterTest, APluginClaimingToBeTheServerIsStillRefusedServerOnlyTypes) {
    const struct {
        const char* label;
        bool overServerConnection;
        const char* device;
        bool refused;
    } cases[] = {
        {"plug-in p over its endpoint", false, "p.YWWP", true},
        {"an unknown device over the synchronous processor", false, "stranger.YWWP", true},
        {"the server over its connection", true, kServerId, false},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        zvtest::ClearLog();
        state.ClearRoutes();
        // "Reboot" for the agent service, claiming the server as its source.
        AgentMessage_t message = Request("Reboot");
        message.SetMessageId("7d444840-9dc0-11d1-b245-5ffdce74fa0" + std::to_string(++round));
        message.SetSenderId("AgentService");
        Deliver(c.overServerConnection ? pair.async : pair.sync,
                c.overServerConnection ? static_cast<QueueProcessor&>(pair.asyncQP)
                                       : static_cast<QueueProcessor&>(pair.syncQP),
                c.device, "t" + std::to_string(round), message);

        // The message itself, then the router's answer to it.
        ASSERT_TRUE(zvtest::WaitUntil([&] { return state.Routes().size() >= 2; }));
        const auto routes = state.Routes();
        EXPECT_EQ(routes[0].message.GetMessageId(), message.GetMessageId());
        const AgentMessage_t& answer = routes[1].message;
        EXPECT_EQ(answer.GetResponseTo(), message.GetMessageId());
        if (c.refused) {
            EXPECT_EQ(ErrorOf(answer).code, 13u);
            EXPECT_EQ(answer.GetResponseStatus(), "ErrorProcessingRequest");
            EXPECT_TRUE(zvtest::AnyLogContains("refusing message type [Reboot] from plugin ["));
        } else {
            // Taken, and redirected to the discovery plug-in, which this
            // agent does not have.
            EXPECT_EQ(ErrorOf(answer).text, "Plugin [Discovery] is not registered");
            EXPECT_FALSE(zvtest::AnyLogContains("refusing message type"));
        }
    }
}

}  // namespace
