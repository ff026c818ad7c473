// Messages from the server through the whole agent and back: the received
// task, the handler base, the router, the agent's own work and the send
// work, over the in-process agent-server pair.
#include <gtest/gtest.h>

#include "Agent.Service.Lib/handlers/AgentHandlerTable.h"
#include "Agent.Service.Lib/routing/AgentTaskHandlerBase.h"
#include "router_test_support.h"

namespace {

using namespace routingtest;
using zvtest::AnyLogContains;

class RoundTripTest : public RouterTest {
protected:
    void SetUp() override {
        RouterTest::SetUp();
        RunForReal();
        // The agent's real handlers answer.
        state.taskHandlers = AgentHandlerTable();
        AgentStateForHandlers() = &state;
        pair.async.AddTaskHandler("ah_AMS2AgentHandler", &MakeAgentHandler<AMS2AgentTaskHandler>);
        pair.StartPump();
    }
    // The server sends the message as a task and waits for the agent to
    // take it; then the agent's answer message is awaited.
    AgentMessage_t ServerAsks(const AgentMessage_t& message) {
        ServerSend send(&pair.server, kAgentId, "ah_AMS2AgentHandler");
        const auto waits = send.DoSend(message.GetTaskPropertiesData(""), false);
        EXPECT_EQ(waits, std::make_pair(DWORD{0}, DWORD{0}));
        EXPECT_TRUE(PeerInbox::Get().WaitCount(1));
        const auto delivered = PeerInbox::Get().All();
        return delivered.empty() ? AgentMessage_t() : delivered.back().message;
    }
};

TEST_F(RoundTripTest, AServerPingIsAnsweredByTheAgent) {
    const auto answer = ServerAsks(Request("infraPing"));
    EXPECT_EQ(answer.GetResponseTo(), Request("x").GetMessageId());
    EXPECT_EQ(answer.GetMessageData(), "{\"status\":\"up\",\"version\":\"1.2.3.4\"}");
    EXPECT_EQ(answer.GetResponseStatus(), "ValidResponse");
    EXPECT_EQ(answer.GetTargetEndpointId(), kServerId);
}

TEST_F(RoundTripTest, ConfigurationDataNeverReachesTheLog) {
    auto message = Request("SetAgentConfigData");
    // The handler refuses the request before it writes anything (a section
    // that is no object); the secret has passed every log site by then.
    message.SetMessageData("{\"PluginDataSec\":{\"JobEngine\":\"s3cret\"},\"PluginData\":[]}");
    const auto answer = ServerAsks(message);
    EXPECT_EQ(ErrorOf(answer).code, 9u);
    EXPECT_NE(ErrorOf(answer).text.find("JSON value is not an object."), std::string::npos);
    for (const auto& line : zvtest::CapturedLog()) {
        EXPECT_EQ(line.full.find("s3cret"), std::string::npos) << line.full;
    }
    EXPECT_TRUE(AnyLogContains("*censored*"));
}

}  // namespace
