// The engine in one process: the message handler over the service and a
// real store on a temporary database, the agent's messages handed to the
// handler as the plug-in client delivers them, and every request the engine
// sends recorded. Start events, the database key's exchange with the agent
// (answers sent as responses to the recorded request), its failures, and
// start events after Shutdown.
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "AsyncRpcCommon/message/AgentMessage.h"
#include "core/text/rjson.h"
#include "jobengine/agent/JobEngineConfiguration.h"
#include "jobengine/agent/MessageHandler.h"
#include "jobengine/app/JobEngineService.h"
#include "jobengine/tests/app_engine_support.h"
#include "jobengine/tests/freed_text_watch.h"

namespace {

using apptest::AgentAnswer;
using apptest::KeyAnswerData;
using apptest::KeyOfBytes;
using JobEngine::JobEngineConfiguration;
using JobEngine::JobEngineService;
using JobEngine::JobScheduler;
using JobEngine::ScheduledJobStore;

const char* const kGet = "GetAgentConfigData";
const char* const kSet = "SetAgentConfigData";
const char* const kValid = "ValidResponse";

std::string RegistrationData(const std::string& tag) {
    return "{\"_pluginId\":\"plugin-" + tag + "\",\"_agent_deviceID\":\"agent-" + tag +
           "\",\"_ams_deviceID\":\"ams-" + tag + "\",\"_ams_deviceID_Pool\":\"ams-" + tag + "\"}";
}

class InProcessEngineTest : public apptest::EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        Restart();
    }
    void TearDown() override {
        handler.reset();
        EngineFixture::TearDown();
    }
    // A new engine over a new database file, as at a first start; the log
    // starts empty.
    void Restart() {
        handler.reset();
        service.reset();
        UseDatabase(root.str("jobdb" + std::to_string(++m_runs) + ".sqlite"));
        MakeService();
        handler = std::make_unique<JobEngine::MessageHandler>(service.get());
        zvtest::ClearLog();
    }
    // The message handed to the handler; the text of what it threw, or "".
    std::string Deliver(const ywAsyncRpcCommon::AgentMessage_t& message) {
        try {
            handler->ProcessMessage(message);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
    std::string Register(const std::string& tag) {
        ywAsyncRpcCommon::AgentMessage_t message;
        message.SetMessageId("registration-" + tag);
        message.SetMessageType("infraRegisterPlugin");
        message.SetSenderId("AgentService");
        message.SetRecipientId("JobEngine");
        message.SetMessageData(tag.empty() ? "[]" : RegistrationData(tag));
        return Deliver(message);
    }
    // Configuration and registration: the store open, the key requested.
    void OpenStore() {
        service->Start(JobEngineService::START_CONFIGURED);
        ASSERT_EQ("", Register("a"));
        ASSERT_EQ(ScheduledJobStore::kStateOpen, service->store().GetState());
        ASSERT_EQ(kGet, requests.Last().type);
    }
    // The agent's answer to the engine's last request.
    void AnswerLast(const std::string& status, const std::string& data) {
        const auto last = requests.Last();
        ASSERT_EQ("", Deliver(AgentAnswer(last.type, last.id, status, data)));
    }
    // Open, no key with the agent, a key made and sent: its text.
    std::string MakeKey() {
        OpenStore();
        AnswerLast(kValid, "{\"PluginDataSec\":{}}");
        const auto sent = requests.Last();
        EXPECT_EQ(kSet, sent.type);
        return zv::rjson::parse(sent.data).at("PluginDataSec").at(apptest::kKeyEntry).to_string();
    }
    static std::string Identity() {
        const auto& c = JobEngineConfiguration::instance();
        return c.device_id() + "|" + c.endpoint() + "|" + c.ams_id();
    }

    std::unique_ptr<JobEngine::MessageHandler> handler;

private:
    int m_runs = 0;
};

TEST_F(InProcessEngineTest, ConfigurationThenRegistrationOpensTheStoreAndAsksForTheKey) {
    service->Start(JobEngineService::START_CONFIGURED);
    ASSERT_EQ("", Register("a"));
    EXPECT_EQ((std::vector<std::string>{"Have start event: 2", "Reached start condition: 2",
                                        "Have start event: 1", "Reached start condition: 3",
                                        "Starting job engine data store"}),
              LinesAmong({"Have start event: 2", "Have start event: 1",
                          "Reached start condition: 2", "Reached start condition: 3",
                          "Starting job engine data store", "Starting job engine scheduler"}));
    EXPECT_EQ("plugin-a|agent-a|ams-a", Identity());
    const auto sent = requests.All();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(kGet, sent[0].type);
    EXPECT_EQ(std::string("{\"PluginDataSec\":[\"") + apptest::kKeyEntry + "\"]}", sent[0].data);
}

TEST_F(InProcessEngineTest, RegistrationThatIsNotAnObjectChangesNothingAndALaterOneReplaces) {
    ASSERT_EQ("", Register("a"));
    zvtest::ClearLog();
    EXPECT_EQ("Not an object", Register(""));
    EXPECT_EQ("plugin-a|agent-a|ams-a", Identity());
    EXPECT_FALSE(zvtest::AnyLogContains("Have start event"));

    ASSERT_EQ("", Register("b"));
    EXPECT_EQ("plugin-b|agent-b|ams-b", Identity());
    EXPECT_EQ(1u, CountLines("Have start event: 1"));
    EXPECT_TRUE(requests.All().empty());
}

TEST_F(InProcessEngineTest, FirstStartKeepsTheMadeKeyWithTheAgentThenStartsTheScheduler) {
    const std::string made = MakeKey();
    const auto set = requests.Last();
    EXPECT_EQ(std::string("{\"PluginDataSec\":{\"") + apptest::kKeyEntry + "\":\"" + made + "\"}}",
              set.data);
    EXPECT_EQ(64u, made.size());
    EXPECT_EQ(0u, CountLines("Setting db key"));

    AnswerLast(kValid, "{}");
    const auto again = requests.Last();
    EXPECT_EQ(kGet, again.type);
    EXPECT_NE(set.id, again.id);
    EXPECT_EQ(JobScheduler::State::STOPPED, service->scheduler().GetState());

    AnswerLast(kValid, KeyAnswerData(made));
    EXPECT_EQ(1u, CountLines("Setting db key"));
    EXPECT_EQ(1u, CountLines("Have start event: 4"));
    EXPECT_EQ(1u, CountLines("Reached start condition: 7"));
    EXPECT_EQ(JobScheduler::State::RUNNING, service->scheduler().GetState());
    // The same answer again is not taken; another event 4 starts nothing.
    EXPECT_EQ("", Deliver(AgentAnswer(kGet, again.id, kValid, KeyAnswerData(made))));
    EXPECT_EQ(1u, CountLines("unexpected [GetAgentConfigData] message dropped"));
    service->Start(JobEngineService::START_DB_KEY);
    EXPECT_EQ(2u, CountLines("Have start event: 4"));
    EXPECT_EQ(1u, CountLines("Starting job engine scheduler"));
    EXPECT_EQ(1u, CountLines("Setting db key"));
    EXPECT_EQ(3u, requests.All().size());
    EXPECT_FALSE(zvtest::AnyLogContains("Terminating job engine"));
}

// The key passes through the engine on both ways, and none of the copies
// made on the way is given back to the heap before it is wiped: the body
// that stores a made key, and the agent's answer that returns one.
TEST_F(InProcessEngineTest, NoCopyOfTheKeyIsFreedUnwiped) {
    std::string thrown;
    const std::string storeBody =
        std::string("{\"PluginDataSec\":{\"") + apptest::kKeyEntry + "\":\"";
    OpenStore();
    const auto noKey = AgentAnswer(kGet, requests.Last().id, kValid, "{\"PluginDataSec\":{}}");
    EXPECT_FALSE(freedtext::TextFreedDuring(storeBody, [&] { thrown = Deliver(noKey); }));
    EXPECT_EQ("", thrown);
    EXPECT_EQ(kSet, requests.Last().type);

    Restart();
    OpenStore();
    const std::string key = KeyOfBytes(48);
    const auto answer = AgentAnswer(kGet, requests.Last().id, kValid, KeyAnswerData(key));
    EXPECT_FALSE(freedtext::TextFreedDuring(key, [&] { thrown = Deliver(answer); }));
    EXPECT_EQ("", thrown);
    EXPECT_EQ(1u, CountLines("Setting db key"));
}

TEST_F(InProcessEngineTest, KeyAnswersThatCannotBeUsedEndTheEngine) {
    const struct {
        const char* name;
        bool afterMade;  // the answer comes after a key was made and kept
        std::string status, data, line;
    } cases[] = {
        {"another valid key", true, kValid, KeyAnswerData(KeyOfBytes(48, 'Z')),
         "Invalid jobengine db key"},
        {"47 bytes", false, kValid, KeyAnswerData(KeyOfBytes(47)), "Invalid jobengine db key"},
        {"no PluginDataSec", false, kValid, "{\"Other\":{}}",
         "Unexpected exception receiving db key: Key not found"},
        // Not handed to the store: it would take the missing key for none
        // stored and make a new one.
        {"delivery time-out", false, "DeliveryTimeout", "{\"PluginDataSec\":{}}",
         "Unable to retrieve jobengine db key"},
        {"no status", false, "", "{\"PluginDataSec\":{}}", "Unable to retrieve jobengine db key"},
        {"delivery time-out after a key was made", true, "DeliveryTimeout",
         "{\"PluginDataSec\":{}}", "Unable to retrieve jobengine db key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        LowerTerminateDelay();
        if (c.afterMade) {
            MakeKey();
            AnswerLast(kValid, "{}");
        } else {
            OpenStore();
        }
        const std::size_t sent = requests.All().size();
        AnswerLast(c.status, c.data);
        EXPECT_EQ(1u, CountLines(c.line));
        EXPECT_TRUE(TakeTermination());
        EXPECT_EQ(sent, requests.All().size());
        EXPECT_EQ(0u, CountLines("Setting db key"));
        EXPECT_EQ(0u, CountLines("Have start event: 4"));
        EXPECT_EQ(JobScheduler::State::STOPPED, service->scheduler().GetState());
    }
}

TEST_F(InProcessEngineTest, FailedStoreAnswerEndsTheEngineWithoutAskingAgain) {
    LowerTerminateDelay();
    MakeKey();
    const std::size_t sent = requests.All().size();
    AnswerLast("DeliveryTimeout", "");
    EXPECT_EQ(1u, CountLines("Unable to persist jobengine db key"));
    EXPECT_TRUE(TakeTermination());
    EXPECT_EQ(sent, requests.All().size());
}

TEST_F(InProcessEngineTest, KeyAnswersToNoPendingRequestAreDroppedAndTheRealOneStillCounts) {
    OpenStore();
    const auto pending = requests.Last();
    const std::string key = KeyOfBytes(48);
    // A request of the type, and a response to another id.
    for (const auto& message :
         {AgentAnswer(kGet, "", kValid, KeyAnswerData(key)),
          AgentAnswer(kGet, "another-request", kValid, KeyAnswerData(key)),
          AgentAnswer(kGet, "another-request", "", "{\"PluginDataSec\":{}}")}) {
        EXPECT_EQ("", Deliver(message));
    }
    EXPECT_EQ(3u, CountLines("unexpected [GetAgentConfigData] message dropped"));
    EXPECT_FALSE(zvtest::AnyLogContains("Terminating job engine"));
    EXPECT_EQ(0u, CountLines("Setting db key"));
    EXPECT_EQ(1u, requests.All().size());

    ASSERT_EQ("", Deliver(AgentAnswer(kGet, pending.id, kValid, KeyAnswerData(key))));
    EXPECT_EQ(1u, CountLines("Setting db key"));
    EXPECT_EQ(JobScheduler::State::RUNNING, service->scheduler().GetState());
}

TEST_F(InProcessEngineTest, StartEventAfterShutdownIsIgnored) {
    service->Start(JobEngineService::START_CONFIGURED);
    service->Shutdown();
    ASSERT_EQ("", Register("a"));
    EXPECT_EQ(1u, CountLines("Ignoring start event after shutdown"));
    EXPECT_EQ(ScheduledJobStore::kStateClosed, service->store().GetState());
    EXPECT_EQ(0u, CountLines("Starting job engine data store"));
    EXPECT_TRUE(requests.All().empty());
}

}  // namespace
