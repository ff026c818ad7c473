// The package manager's events as messages, their answers through the
// completion handlers, and the waiter that matches answers to waits.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Agent.Discovery.Plugin/ResponseWaiter.h"
#include "core/text/JsonMembers.h"
#include "handler_test_support.h"
#include "wait_until.h"

namespace discoverytest {
namespace {

using std::chrono::steady_clock;

constexpr const char* kAwaitedA = "a1a1a1a1-6666-4000-8000-0000000000a1";
constexpr const char* kAwaitedB = "b2b2b2b2-7777-4000-8000-0000000000b2";
// Far longer than any of these waits may take when they end at once.
constexpr std::uint64_t kLongWaitSeconds = 60;
constexpr auto kAtOnce = std::chrono::seconds(10);

using EventsTest = HandlerTest;

MessagePtr AnswerFor(const std::string& respondsTo, const std::string& status = "") {
    std::map<std::string, std::string> properties{{"ResponseTo", respondsTo}};
    if (!status.empty()) properties["ResponseStatus"] = status;
    AgentMessage_t message;
    message.SetMessageType("infraPing");
    message.SetMessageId("c3c3c3c3-8888-4000-8000-0000000000c3");
    for (const auto& p : properties) message.Set(p.first, p.second);
    return std::make_shared<zv::agent::Message>(static_cast<const void*>(&message));
}

TEST_F(EventsTest, WaiterEndsAtOnceOnAnAnswerThatCameBeforeTheWait) {
    const std::pair<const char*, bool> statuses[] = {
        {"", true},
        {"ValidResponse", true},
        {"DeliveryFailed", false},
        {"DeliveryTimeout", false},
        {"ErrorProcessingRequest", false},
    };
    ResponseWaiter waiter;
    for (const auto& status : statuses) {
        SCOPED_TRACE(status.first);
        waiter.Expect(kAwaitedA);
        waiter.NotifyResponseReceived(AnswerFor(kAwaitedA, status.first));
        const auto start = steady_clock::now();
        EXPECT_EQ(status.second, waiter.WaitForResponse(kAwaitedA, kLongWaitSeconds));
        EXPECT_LT(steady_clock::now() - start, kAtOnce);
    }
    // Each wait used its answer up.
    EXPECT_FALSE(waiter.WaitForResponse(kAwaitedA, 0));
}

TEST_F(EventsTest, WaiterDropsAnswersNobodyAwaits) {
    ResponseWaiter waiter;
    waiter.Expect(kAwaitedA);
    EXPECT_FALSE(waiter.WaitForResponse(kAwaitedA, 0));

    waiter.Expect(kAwaitedB);
    waiter.NotifyResponseReceived(AnswerFor(kAwaitedB));
    // The late answer of the ended wait, and one in other letter case.
    waiter.NotifyResponseReceived(AnswerFor(kAwaitedA));
    waiter.NotifyResponseReceived(
        AnswerFor("B2B2B2B2-7777-4000-8000-0000000000B2", "DeliveryFailed"));
    EXPECT_TRUE(zvtest::AnyLogContains(std::string("response to [") + kAwaitedA +
                                       "] is not awaited, discarded"));
    const auto start = steady_clock::now();
    EXPECT_TRUE(waiter.WaitForResponse(kAwaitedB, kLongWaitSeconds));
    EXPECT_LT(steady_clock::now() - start, kAtOnce);
}

// The agent's side: every message for the agent that waits for an answer is
// answered at once, as the registry delivers answers.
class AnsweredEventsTest : public EventsTest {
protected:
    void SetUp() override {
        EventsTest::SetUp();
        handler->answer = [this](const MessagePtr& sent) {
            if (sent->IsResponse() || sent->GetRecipientId() == "JobEngine" ||
                sent->GetRecipientId() == "Portal") {
                return;
            }
            const std::string data = sent->GetMessageType() == "KillPlugin" ||
                                             sent->GetMessageType() == "ShutdownAllPlugins"
                                         ? sent->GetMessageData()
                                         : "";
            EXPECT_TRUE(handler->ProcessMessage(AnswerTo(sent, answerStatus, data)));
        };
    }
    std::string answerStatus;
};

TEST_F(AnsweredEventsTest, AnInstallationSendsItsMessagesInOrder) {
    bool pinged = false;
    bool killed = false;
    manager.script = [&](const std::string&, MessageTransaction& t) {
        t.listener->InstallationStarted(t.msgId, t.msgId);
        t.responded = true;
        t.listener->InstallationCompleteNotifyAgent(t.msgId);
        pinged = t.listener->PingPlugin("JobEngine2", t.msgId);
        killed = t.listener->TerminatePlugin("p1", t.msgId);
        t.listener->InstallationComplete(t.msgId, t.msgId, R"([{"id":"p1"}])");
        return IAgentPluginManager::result_t{"", true};
    };
    const auto start = steady_clock::now();
    EXPECT_TRUE(handler->ProcessMessage(Incoming("InstallPlugins", "t1", "{}")));
    EXPECT_LT(steady_clock::now() - start, kAtOnce);
    EXPECT_TRUE(pinged);
    EXPECT_TRUE(killed);

    struct Expected {
        const char* type;  // null: the response to the request
        const char* recipient;
        const char* data;
        const char* timeout;
    };
    const Expected expected[] = {
        {nullptr, "Portal", R"({"transactionId":"t1"})", nullptr},
        {"PluginsInstallationComplete", "AgentService", "", "300"},
        {"infraPing", "JobEngine2", "", "65"},
        {"KillPlugin", "AgentService", R"({"id":"p1","transactionId":"t1"})", "300"},
        {"ConfigEvent", "JobEngine", "", "300"},
        {"PluginsInstallationComplete", "Portal",
         R"({"Result":"[{\"id\":\"p1\"}]","transactionId":"t1"})", "300"},
    };
    const auto sent = handler->Sent();
    ASSERT_EQ(std::size(expected), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& e = expected[i];
        if (e.type) {
            EXPECT_EQ(e.type, sent[i]->GetMessageType());
            EXPECT_FALSE(sent[i]->IsResponse());
            EXPECT_EQ(e.timeout, Property(sent[i], "Timeout"));
        } else {
            EXPECT_EQ("t1", sent[i]->GetResponseTo());
        }
        EXPECT_EQ(e.recipient, sent[i]->GetRecipientId());
        EXPECT_EQ(e.data, sent[i]->GetMessageData());
    }
    EXPECT_EQ(zv::agent::ValidResponse, sent[0]->GetResponseStatus());
    EXPECT_EQ("ValidResponse", Property(sent[5], "ResponseStatus"));
    EXPECT_TRUE(zvtest::AnyLogContains("pluginId [p1], transactionId [t1]"));
}

TEST_F(AnsweredEventsTest, RebootAndUninstallationSendTheirMessages) {
    answerStatus = "DeliveryFailed";
    bool killed = true;
    manager.script = [&](const std::string& operation, MessageTransaction& t) {
        if (operation == "reboot") {
            t.listener->RebootRequested(t.msgId);
        } else {
            killed = t.listener->TerminatePlugin("p2", t.msgId);
            t.listener->UninstallComplete(t.msgId, t.msgId, R"({"ignored":1})");
        }
        return IAgentPluginManager::result_t{"{}", true};
    };
    const auto start = steady_clock::now();
    EXPECT_TRUE(handler->ProcessMessage(Incoming("Reboot", "r1", "{}")));
    EXPECT_TRUE(handler->ProcessMessage(Incoming("UninstallPlugins", "u1", "{}")));
    EXPECT_LT(steady_clock::now() - start, kAtOnce);
    EXPECT_FALSE(killed);
    const auto sent = handler->Sent();
    ASSERT_EQ(5u, sent.size());
    EXPECT_EQ("ShutdownAllPlugins", sent[0]->GetMessageType());
    EXPECT_EQ("AgentService", sent[0]->GetRecipientId());
    EXPECT_EQ(R"({"transactionId":"r1"})", sent[0]->GetMessageData());
    EXPECT_EQ("r1", sent[1]->GetResponseTo());
    EXPECT_EQ("KillPlugin", sent[2]->GetMessageType());
    EXPECT_EQ("ConfigEvent", sent[3]->GetMessageType());
    EXPECT_EQ("JobEngine", sent[3]->GetRecipientId());
    EXPECT_EQ("", sent[3]->GetMessageData());
    EXPECT_EQ("u1", sent[4]->GetResponseTo());
}

// Nobody answers the kill; the plug-in's shutdown must not wait out its
// time-out, or the delivery thread outlives the pools that stop around it.
TEST_F(EventsTest, ShutdownEndsAWaitForTheAgentsAnswer) {
    bool killed = true;
    steady_clock::duration took{};
    manager.script = [&](const std::string&, MessageTransaction& t) {
        const auto start = steady_clock::now();
        killed = t.listener->TerminatePlugin("p1", t.msgId);
        took = steady_clock::now() - start;
        return IAgentPluginManager::result_t{"{}", true};
    };
    std::thread stopper([this] {
        zvtest::WaitUntil([this] {
            for (const auto& sent : handler->Sent()) {
                if (sent->GetMessageType() == "KillPlugin") return true;
            }
            return false;
        });
        shutdown.set();
    });
    handler->ProcessMessage(Incoming("UninstallPlugins", "u1", "{}"));
    stopper.join();
    EXPECT_FALSE(killed);
    EXPECT_LT(took, std::chrono::seconds(1));
}

TEST_F(EventsTest, EventsForNoPendingRequestSendNothing) {
    const std::string id = "nope";
    handler->InstallationStarted(id, id);
    handler->InstallationCompleteNotifyAgent(id);
    handler->InstallationComplete(id, id, "[]");
    handler->UninstallComplete(id, id, "[]");
    EXPECT_FALSE(handler->TerminatePlugin("p1", id));
    EXPECT_FALSE(handler->PingPlugin("p1", id));
    handler->RebootRequested(id);
    EXPECT_TRUE(handler->Sent().empty());
    const auto unknown = zvtest::LinesContaining("Unknown msgId: nope");
    EXPECT_EQ(4u, unknown.size());
    for (const auto& line : unknown) EXPECT_EQ(ywCore::logger::warning, line.level);
}

TEST_F(EventsTest, KillAnswerWithDataThatIsNoObjectFails) {
    const std::pair<const char*, const char*> rows[] = {
        {"", "The document is empty."},
        {"[1]", "Not an object"},
    };
    for (const auto& row : rows) {
        try {
            handler->ProcessMessage(
                Incoming("KillPlugin", kAwaitedB, row.first, {{"ResponseTo", kAwaitedA}}));
            ADD_FAILURE() << "no exception for " << row.first;
        } catch (const std::exception& e) {
            EXPECT_STREQ(row.second, e.what());
        }
    }
}

TEST_F(EventsTest, MapToJsonObjectWritesStringMembersInTheMapsOrder) {
    const ywAsyncRpcCommon::param_map_t map{
        {"transactionId", "t"}, {"Result", R"(["x"])"}, {"id", "p"}};
    EXPECT_EQ(R"({"id":"p","Result":"[\"x\"]","transactionId":"t"})",
              ywCore::JsonToString(MapToJsonObject(map)));
}

}  // namespace
}  // namespace discoverytest
