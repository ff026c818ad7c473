// The agent's own messages: responses to their waiters, requests to the
// handler of their type, and what goes back (the handler's response, an
// error response, or nothing).
#include <gtest/gtest.h>

#include "Agent.Service.Lib/routing/InfraPingTaskHandler.h"
#include "AsyncRpcCommon/message/MessageResponseQueue.h"
#include "core/threading/ThreadpoolDynamic.h"
#include "router_test_support.h"

namespace {

using namespace routingtest;
using zvtest::AnyLogContains;

constexpr const char* kRequestId = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

// Throws as told, for the message type "Throwing".
class ThrowingHandler : public IAgentTaskHandler {
public:
    ThrowingHandler(DWORD code, std::string text) : m_code(code), m_text(std::move(text)) {}
    utf_string GetMessageType() override { return "Throwing"; }
    bool IsResponseAllowed(const AgentMessage_t&) override { return false; }
    bool GetResponseMessage(const AgentMessage_t&, AgentMessage_t&,
                            ywCore::event_handle_t) override {
        throw w32_exception(m_text, m_code);
    }

private:
    const DWORD m_code;
    const std::string m_text;
};

// Adds the handler to the state's table under its own type; every message
// of the type gets this one instance.
void Hand(agenttest::FakeAgentState& state, const IAgentTaskHandler_ptr_t& handler) {
    state.taskHandlers.emplace(handler->GetMessageType(),
                               [handler](IAgentState&) { return handler; });
}

class AgentMessageWorkTest : public RouterTest {
protected:
    // Runs the message's work on this thread; the messages it routed.
    std::vector<agenttest::FakeAgentState::Routed> Run(
        const AgentMessage_t& message, const IAgentTaskHandler_ptr_t& extra = nullptr) {
        if (extra) Hand(state, extra);
        AgentMessageWork work(state, message, true);
        work.execute();
        return state.Routes();
    }
    static AgentMessage_t Response(const utf_string& type, const utf_string& status) {
        auto message = Request(type);
        message.SetResponseTo(kRequestId);
        message.SetResponseStatus(status);
        return message;
    }
};

TEST_F(AgentMessageWorkTest, InfraPingIsAnsweredWithUpAndTheAgentVersion) {
    // Information lines are off: the handler's two lines still appear.
    ywCore::logger::instance()->set_log_levels(0x18);
    auto request = Request("INFRAPING");
    request.SetMessageData("ignored");
    const auto routes = Run(request);
    ASSERT_EQ(routes.size(), 1u);
    const auto& response = routes[0].message;
    EXPECT_TRUE(routes[0].sendFailureResponse);
    EXPECT_TRUE(routes[0].notifyWpc);
    EXPECT_EQ(response.GetResponseTo(), request.GetMessageId());
    EXPECT_NE(response.GetMessageId(), request.GetMessageId());
    EXPECT_EQ(response.GetSourceEndpointId(), kAgentId);
    EXPECT_EQ(response.GetTargetEndpointId(), kServerId);
    EXPECT_EQ(response.GetSenderId(), "AgentService");
    EXPECT_EQ(response.GetRecipientId(), "ZUR");
    EXPECT_EQ(response.GetResponseStatus(), "ValidResponse");
    EXPECT_EQ(response.GetMessageData(), "{\"status\":\"up\",\"version\":\"1.2.3.4\"}");
    EXPECT_TRUE(AnyLogContains("Received Message: ["));
    EXPECT_TRUE(AnyLogContains("infraPing PING response message: "));
}

TEST_F(AgentMessageWorkTest, RequestsWithoutAHandlerAreAnsweredWithInvalidMessageType) {
    for (const char* type : {"NoSuchType", "a\"b\\"}) {
        SCOPED_TRACE(type);
        agenttest::FakeAgentState fresh;
        fresh.deviceId = kAgentId;
        AgentMessageWork work(fresh, Request(type), false);
        work.execute();
        const auto routes = fresh.Routes();
        ASSERT_EQ(routes.size(), 1u);
        const auto& response = routes[0].message;
        EXPECT_FALSE(routes[0].sendFailureResponse);
        EXPECT_EQ(response.GetResponseTo(), kRequestId);
        EXPECT_EQ(response.GetSenderId(), "AgentService");
        EXPECT_EQ(response.GetResponseStatus(), "ErrorProcessingRequest");
        // Parsed back, whatever the type holds.
        const auto error = ErrorOf(response);
        EXPECT_EQ(error.code, 34u);
        EXPECT_EQ(error.text, std::string("Invalid message type [") + type + "]");
        EXPECT_TRUE(AnyLogContains(std::string("Invalid message type [") + type + "], message: "));
    }
    EXPECT_EQ(Run(Request("NoSuchType")).at(0).message.GetMessageData(),
              "{\"errorCode\":34,\"errorMessage\":\"Invalid message type [NoSuchType]\"}");
}

TEST_F(AgentMessageWorkTest, ResponsesGoToTheirWaiterOrAreDiscarded) {
    // A waiter that takes the response.
    auto waiter = std::make_shared<ywAsyncRpcCommon::WaitableEvent>(
        kRequestId, ywAsyncRpcCommon::kResponseConsumed, nullptr);
    state.responseQueue->Add(waiter);
    EXPECT_TRUE(Run(Response("GetDetails", "ValidResponse")).empty());
    EXPECT_TRUE(waiter->IsSet());
    EXPECT_EQ(waiter->GetResponse().GetMessageType(), "GetDetails");
    state.responseQueue->Remove(kRequestId);

    // No waiter: a handler that refuses responses, a valid response of a
    // type nobody handles, and a failed one, all end here.
    EXPECT_TRUE(Run(Response("infraPing", "")).empty());
    EXPECT_EQ(zvtest::LinesContaining("response message is not allowed, discarding: ").size(), 1u);
    EXPECT_TRUE(Run(Response("NoSuchType", "validresponse")).empty());
    EXPECT_EQ(zvtest::LinesContaining("response message is not allowed, discarding: ").size(), 2u);
    EXPECT_TRUE(Run(Response("NoSuchType", "DeliveryFailed")).empty());
    EXPECT_TRUE(AnyLogContains("failed to send invalid response message, discarding: "));
    EXPECT_FALSE(AnyLogContains("Invalid message type ["));
}

TEST_F(AgentMessageWorkTest, AThrowingHandlerIsAnsweredWithItsCodeAndText) {
    struct ThrowCase {
        DWORD code;
        const char* json;
    };
    const ThrowCase cases[] = {
        {5, "{\"errorCode\":5,\"errorMessage\":\"X\"}"},
        {0, "{\"errorCode\":4294967295,\"errorMessage\":\"X\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        agenttest::FakeAgentState fresh;
        fresh.deviceId = kAgentId;
        Hand(fresh, std::make_shared<ThrowingHandler>(c.code, "X"));
        AgentMessageWork work(fresh, Request("throwing"), true);
        work.execute();
        const auto routes = fresh.Routes();
        ASSERT_EQ(routes.size(), 1u);
        EXPECT_EQ(routes[0].message.GetMessageData(), c.json);
        EXPECT_EQ(routes[0].message.GetResponseStatus(), "ErrorProcessingRequest");
    }
    // A failed response whose handler throws is not answered.
    auto failed = Response("Throwing", "DeliveryFailed");
    EXPECT_TRUE(Run(failed, std::make_shared<ThrowingHandler>(5, "X")).empty());
}

TEST_F(AgentMessageWorkTest, AHandlerThatTakesResponsesMayDeclineToAnswer) {
    // Takes responses and never answers.
    class Collector : public IAgentTaskHandler {
    public:
        utf_string GetMessageType() override { return "Collect"; }
        bool IsResponseAllowed(const AgentMessage_t&) override { return true; }
        bool GetResponseMessage(const AgentMessage_t& request, AgentMessage_t&,
                                ywCore::event_handle_t) override {
            seen.push_back(request.GetResponseTo());
            return false;
        }
        std::vector<utf_string> seen;
    };
    auto collector = std::make_shared<Collector>();
    EXPECT_TRUE(Run(Response("collect", "ValidResponse"), collector).empty());
    EXPECT_EQ(collector->seen, std::vector<utf_string>{kRequestId});
    EXPECT_TRUE(AnyLogContains("work was completed, response flag [0]"));
}

TEST_F(AgentMessageWorkTest, AShutdownThatCannotBeAnsweredEndsQuietlyOnThePool) {
    RunForReal();
    auto shutdown = Request("infraShutdownPlugin");
    router.SubmitWork(shutdown, true, true);
    // The pool goes on with the next work.
    auto ping = Request("infraPing");
    ping.SetMessageId("5e6f7a8b-0000-4000-8000-000000000009");
    pair.StartPump();
    router.SubmitWork(ping, true, true);
    ASSERT_TRUE(PeerInbox::Get().WaitCount(1));
    const auto delivered = PeerInbox::Get().All();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].message.GetResponseTo(), ping.GetMessageId());
    EXPECT_EQ(delivered[0].message.GetMessageType(), "infraPing");
    // Nothing of the shutdown left the agent.
    for (const auto& routed : state.Routes()) {
        EXPECT_NE(routed.message.GetMessageType(), "infraShutdownPlugin");
    }
}

}  // namespace
