// "UninstallAgent" over the real router and the in-process agent-server
// pair: the answer leaves first and is waited for, then the request goes on
// to the discovery plug-in; the answer's wait on polled routes; sends that
// never finish, with and without a stop.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Agent.Service.Lib/handlers/UninstallTaskHandler.h"
#include "router_test_support.h"

namespace {

using namespace routingtest;
using namespace std::chrono_literals;

constexpr const char* kDiscoveryDevice = "11111111-0000-4000-8000-000000000001.YWWP";

// A send work that is never run: its completion never comes.
class StuckWork : public ywCore::threadwork {
public:
    StuckWork() : threadwork("StuckWork") {}
    void execute() override {}
};

// Records the wait the answer was given instead of sending it.
class RecordingHandler : public UninstallTaskHandler {
public:
    using UninstallTaskHandler::UninstallTaskHandler;
    bool SendAmsMessage(AgentMessage_t&, DWORD timeoutMs, const ywCore::event_handle_t&) override {
        waits.push_back(timeoutMs);
        return false;
    }
    std::vector<DWORD> waits;
};

class UninstallTest : public RouterTest {
protected:
    void SetUp() override {
        RouterTest::SetUp();
        AddPlugin("Discovery", kDiscoveryDevice);
    }
    // The answer goes to the real router (or sticks, with `stuck`); the
    // forward is only recorded.
    void RouteAnswers(bool stuck) {
        RunForReal();
        state.onRoute = [this, stuck](AgentMessage_t& message, bool sendFailureResponse,
                                      bool notifyWpc) -> ywCore::threadwork_ptr_t {
            if (message.GetRecipientId() == "Discovery") return nullptr;
            if (stuck) return std::make_shared<StuckWork>();
            return router.SubmitWork(message, sendFailureResponse, notifyWpc);
        };
    }
    static AgentMessage_t UninstallRequest(const utf_string& data) {
        AgentMessage_t request = Request("UninstallAgent");
        request.SetTimeout("120");
        request.SetCreationTime("2026-01-02T03:04:05Z");
        request.SetMessageData(data);
        return request;
    }
    // The forward is the last routed message and goes to the plug-in.
    void ExpectForwarded(const AgentMessage_t& request) {
        const auto routes = state.Routes();
        ASSERT_FALSE(routes.empty());
        const auto& forward = routes.back();
        EXPECT_TRUE(forward.sendFailureResponse);
        EXPECT_TRUE(forward.notifyWpc);
        const AgentMessage_t& message = forward.message;
        EXPECT_EQ(message.GetRecipientId(), "Discovery");
        EXPECT_EQ(message.GetMessageType(), "UninstallAgent");
        EXPECT_EQ(message.GetMessageData(), request.GetMessageData());
        EXPECT_EQ(message.GetSourceEndpointId(), request.GetSourceEndpointId());
        EXPECT_EQ(message.GetSenderId(), request.GetSenderId());
        EXPECT_EQ(message.GetTargetEndpointId(), request.GetTargetEndpointId());
        EXPECT_EQ(message.GetTimeout(), "120");
        EXPECT_EQ(message.GetMessageId().size(), 36u);
        EXPECT_NE(message.GetMessageId(), request.GetMessageId());
        EXPECT_NE(message.GetValue("CreationTime"), request.GetValue("CreationTime"));
        EXPECT_TRUE(message.GetResponseTo().empty());
    }

    ywCore::manualresetevent stop;
};

TEST_F(UninstallTest, AnswersTheServerFirstThenForwardsTheRequestToDiscovery) {
    RouteAnswers(false);
    pair.StartPump();
    for (const char* data : {"", R"({"reason":"decommissioned","keep":[1,2]})"}) {
        SCOPED_TRACE(data);
        PeerInbox::Get().Reset();
        state.ClearRoutes();
        zvtest::ClearLog();
        UninstallTaskHandler handler(state);
        const AgentMessage_t request = UninstallRequest(data);
        AgentMessage_t response;
        EXPECT_FALSE(handler.GetResponseMessage(request, response, stop.GetHandle()));
        EXPECT_TRUE(response.GetMessageId().empty());
        EXPECT_TRUE(response.GetMessageData().empty());

        ASSERT_EQ(PeerInbox::Get().Count(), 1u);
        const auto routes = state.Routes();
        ASSERT_EQ(routes.size(), 2u);
        const auto& answer = routes[0];
        EXPECT_FALSE(answer.sendFailureResponse);
        EXPECT_FALSE(answer.notifyWpc);
        EXPECT_EQ(answer.message.GetMessageData(),
                  R"({"product_code":"zviagent","status":"0","version":"1.2.3.4"})");
        EXPECT_EQ(answer.message.GetResponseTo(), request.GetMessageId());
        EXPECT_EQ(answer.message.GetResponseStatus(), "ValidResponse");
        EXPECT_EQ(PeerInbox::Get().All()[0].message.GetMessageData(),
                  answer.message.GetMessageData());
        ExpectForwarded(request);
        EXPECT_NE(routes[1].message.GetMessageId(), answer.message.GetMessageId());
        EXPECT_FALSE(zvtest::AnyLogContains("failed to send answer"));
        // The answer had left before the forward was made.
        const auto texts = zvtest::LogTexts();
        const auto find = [&](const std::string& fragment) {
            for (std::size_t i = 0; i < texts.size(); ++i) {
                if (texts[i].find(fragment) != std::string::npos) return i;
            }
            return texts.size();
        };
        EXPECT_LT(find("answer was sent sent, answer JSON: "),
                  find("pluginId [Discovery], sending agent uninstall message: "));
        // The answer's line names the message briefly; the forward's line
        // lists every property, the request's data among them.
        const auto sent = zvtest::LinesContaining("answer was sent sent, answer JSON: ");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_NE(sent[0].text.find("answer JSON: MessageID [" + answer.message.GetMessageId() +
                                    "], MessageType [UninstallAgent]"),
                  std::string::npos)
            << sent[0].text;
        EXPECT_EQ(sent[0].text.find("key=["), std::string::npos) << sent[0].text;
        const auto forwarded = zvtest::LinesContaining("sending agent uninstall message: ");
        ASSERT_EQ(forwarded.size(), 1u);
        EXPECT_NE(forwarded[0].text.find("key=[MessageData], value=[" + std::string(data) + "]"),
                  std::string::npos)
            << forwarded[0].text;
        EXPECT_NE(forwarded[0].text.find("key=[RecipientId], value=[Discovery]"),
                  std::string::npos);
    }
}

TEST_F(UninstallTest, PolledRouteWaitsAThirdOfTheClientCacheTimeout) {
    struct Case {
        bool polled;
        double clientCache_s;
        DWORD wait_ms;
    };
    for (const Case& c :
         {Case{true, 300, 100000}, Case{true, 60, 30000}, Case{false, 300, 30000}}) {
        SCOPED_TRACE(std::to_string(c.clientCache_s) + (c.polled ? " polled" : " websocket"));
        state.httpServer = c.polled;
        pair.syncQP.SetClientCacheTimeout(c.clientCache_s);
        state.ClearRoutes();
        RecordingHandler handler(state);
        AgentMessage_t response;
        handler.GetResponseMessage(UninstallRequest("{}"), response, stop.GetHandle());
        EXPECT_EQ(handler.waits, std::vector<DWORD>{c.wait_ms});
        // A failed answer still lets the request on.
        ASSERT_EQ(state.Routes().size(), 1u);
        ExpectForwarded(UninstallRequest("{}"));
    }
}

TEST_F(UninstallTest, AnswerThatNeverLeavesIsLoggedAndTheRequestStillForwarded) {
    RouteAnswers(true);
    UninstallTaskHandler handler(state, 50);
    const AgentMessage_t request = UninstallRequest(R"({"a":1})");
    AgentMessage_t response;
    EXPECT_FALSE(handler.GetResponseMessage(request, response, stop.GetHandle()));

    const auto failed = zvtest::LinesContaining("failed to send answer, answer JSON: ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, ywCore::logger::error);
    EXPECT_NE(failed[0].text.find("MessageType [UninstallAgent]"), std::string::npos)
        << failed[0].text;
    EXPECT_EQ(failed[0].text.find("key=["), std::string::npos) << failed[0].text;
    EXPECT_FALSE(zvtest::AnyLogContains("answer was sent sent"));
    ASSERT_EQ(state.Routes().size(), 2u);
    ExpectForwarded(request);
}

// The stop limit of the pool that runs the handler must not wait out the
// answer's wait (at least 30 s) when the server never takes the answer.
TEST_F(UninstallTest, StopEndsTheWaitForAnAnswerThatNeverLeaves) {
    RouteAnswers(true);
    UninstallTaskHandler handler(state);
    const AgentMessage_t request = UninstallRequest("{}");
    auto done = std::async(std::launch::async, [&] {
        AgentMessage_t response;
        return handler.GetResponseMessage(request, response, stop.GetHandle());
    });
    ASSERT_TRUE(zvtest::WaitUntil([&] { return state.Routes().size() == 1u; }));
    stop.set();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(done.get());
    EXPECT_EQ(zvtest::LinesContaining("failed to send answer, answer JSON: ").size(), 1u);
    ASSERT_EQ(state.Routes().size(), 2u);
    ExpectForwarded(request);
}

}  // namespace
