// The message handler over a real service, its answers caught by a sender
// installed in place of the plug-in client's: which messages are answered,
// with what, and which are dropped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../tests/support/log_capture.h"
#include "../../tests/support/temp_folder.h"
#include "Agent.Plugin.Client/TaskExecuter.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "core/errors/ErrorText.h"
#include "core/text/rjson.h"
#include "jobengine/agent/EngineTerminate.h"
#include "jobengine/agent/JobEngineConfiguration.h"
#include "jobengine/agent/MessageHandler.h"
#include "jobengine/agent/RequestSender.h"
#include "jobengine/app/JobEngineService.h"
#include "jobengine/records/JobDescription.h"
#include "jobengine/records/ScheduledJob.h"
#include "netsys/ProcessRegistry.h"

namespace {

using JobEngine::JobEngineConfiguration;
using ywAsyncRpcCommon::AgentMessage_t;

class HandlerDispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        zvtest::StartLogCapture();
        // A regression that ends the engine must not cost the default delay.
        m_previousDelay = JobEngine::SetTerminateDelayForTests(0);
        boost::filesystem::create_directories(m_root.path() / "plugins" / "jobengine");
        m_previousFolder = boost::filesystem::current_path();
        boost::filesystem::current_path(m_root.path() / "plugins" / "jobengine");
        JobEngineConfiguration::ResetForTests();
        static_cast<void>(JobEngineConfiguration::instance());
        boost::filesystem::current_path(m_previousFolder);
        m_previousSender = JobEngine::SetRequestSender([this](AgentMessage_t& message) {
            std::lock_guard<std::mutex> lock(m_sentLock);
            m_sent.push_back(message);
        });
        m_service = std::make_unique<JobEngine::JobEngineService>();
        m_handler = std::make_unique<JobEngine::MessageHandler>(m_service.get());
        zvtest::ClearLog();
    }
    void TearDown() override {
        m_handler.reset();
        m_service.reset();
        JobEngine::SetRequestSender(m_previousSender);
        JobEngine::SetTerminateDelayForTests(m_previousDelay);
        ywnetsys::ProcessRegistry::instance()->cleanup(200, 2000);
        ywnetsys::ProcessRegistry::destroy();
        ZorvikAgentPluginClientImpl::TaskExecuter::ResetForTests();
        JobEngineConfiguration::ResetForTests();
    }

    // A message from the agent as the plug-in client delivers it; a
    // response when responseTo is given.
    static AgentMessage_t Message(const std::string& type, const std::string& data,
                                  const std::string& responseTo = "",
                                  const std::string& status = "") {
        AgentMessage_t message;
        message.SetMessageId(zv::uuid::to_string(zv::uuid::Generate()));
        message.SetSourceEndpointId("agent-endpoint");
        message.SetSenderId("AgentService");
        message.SetTargetEndpointId("engine-endpoint");
        message.SetRecipientId("JobEngine");
        message.SetMessageType(type);
        message.SetMessageData(data);
        if (!responseTo.empty()) message.SetResponseTo(responseTo);
        if (!status.empty()) message.SetResponseStatus(status);
        return message;
    }
    // Hands the message to the handler; the text of what it threw, or "".
    std::string Process(const AgentMessage_t& message) {
        try {
            m_handler->ProcessMessage(message);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
    std::vector<AgentMessage_t> TakeSent() {
        std::lock_guard<std::mutex> lock(m_sentLock);
        std::vector<AgentMessage_t> sent;
        sent.swap(m_sent);
        return sent;
    }
    static bool HasLine(const std::string& fragment) { return zvtest::AnyLogContains(fragment); }

    zvtest::TempFolder m_root{"zv-handler"};
    boost::filesystem::path m_previousFolder;
    int m_previousDelay = -1;
    JobEngine::RequestSender_t m_previousSender;
    std::mutex m_sentLock;
    std::vector<AgentMessage_t> m_sent;
    std::unique_ptr<JobEngine::JobEngineService> m_service;
    std::unique_ptr<JobEngine::MessageHandler> m_handler;
};

TEST_F(HandlerDispatchTest, RequestsAreAnsweredByTypeAndResponsesNever) {
    const std::string version =
        ZorvikAgentPluginClientImpl::TaskExecuter::instance()->GetPluginVersion();
    const std::string ping = "{\"status\":\"up\",\"version\":\"" + version + "\"}";
    const std::string quoted = "Enumerate\"Jobs";
    const struct {
        std::string type, data, responseTo, status;
        std::string thrown;  // what ProcessMessage let out, "" for nothing
        bool answered;
        std::string answerStatus, answerData;
        std::string logged;  // a line of the handling
    } cases[] = {
        {"infraping", "", "", "", "", true, "ValidResponse", ping,
         "infraPing PING message was received [infraping], response JSON: " + ping},
        // The answer is still built and logged for a ping that is a
        // response, but not sent.
        {"infraPing", "", "ping-request-id", "", "", false, "", "",
         "infraPing PING message was received [infraPing], response JSON: " + ping},
        // A message that already failed is dispatched, never answered.
        {"infraPing", "", "", "DeliveryTimeout", "", false, "", "",
         "infraPing PING message was received [infraPing]"},
        {"EnumerateScheduledJobs", "", "", "", "", true, "ErrorProcessingRequest",
         "{\"errorCode\":14,\"errorMessage\":\"Unhandled message type [EnumerateScheduledJobs]\"}",
         "Unhandled message type [EnumerateScheduledJobs]"},
        {quoted, "", "", "", "", true, "ErrorProcessingRequest",
         "{\"errorCode\":14,\"errorMessage\":\"Unhandled message type [Enumerate\\\"Jobs]\"}",
         "Unhandled message type [" + quoted + "]"},
        // The answers to the engine's own requests end here.
        {"ProcessJobProgress", "true", "progress-request-id", "ValidResponse", "", false, "", "",
         "Unhandled message type [ProcessJobProgress]"},
        {"CollectPluginDiagnostics", "{\"what\":1}", "", "", "", true, "ValidResponse", "{}",
         "collect diagnostics message was received [CollectPluginDiagnostics], message data "
         "[{\"what\":1}]"},
        // The scheduler's requests get the scheduler's own answer.
        {"AddJob", "null", "", "", "", true, "ErrorProcessingRequest", "",
         "JobEngine received message: ["},
        // Shut-down notices are logged with their wait, never answered.
        {"infraShutdownPlugin", "", "", "", "The document is empty.", false, "", "",
         "JobEngine received message: ["},
        {"infraShutdownPlugin", "{}", "", "", "", false, "", "",
         "shutdown message was received [infraShutdownPlugin], message data [30000]"},
        {"INFRASHUTDOWNPLUGIN", "{\"timeout\":\"5000ms\"}", "", "", "", false, "", "",
         "shutdown message was received [INFRASHUTDOWNPLUGIN], message data [5000]"},
        {"infraShutdownPlugin", "{\"timeout\":\"\"}", "", "", "stoi", false, "", "",
         "JobEngine received message: ["},
        // Log-level changes are applied, never answered; last, because the
        // level applied may hide the verbose lines the rows above look for.
        {"SetLogLevel", "{\"level\":\"INFO\"}", "", "", "Key not found", false, "", "",
         "JobEngine received message: ["},
        {"SetLogLevel", "{\"logLevel\":\"INFO\"}", "", "", "", false, "", "",
         "log level message was received [SetLogLevel], config processing result flag ["},
    };
    for (const auto& row : cases) {
        zvtest::ClearLog();
        const AgentMessage_t request = Message(row.type, row.data, row.responseTo, row.status);
        EXPECT_EQ(row.thrown, Process(request)) << row.type << " " << row.data;
        EXPECT_TRUE(HasLine(row.logged)) << row.type << " " << row.data << ": " << row.logged;
        const std::vector<AgentMessage_t> sent = TakeSent();
        if (!row.answered) {
            EXPECT_TRUE(sent.empty()) << row.type << " " << row.data;
            EXPECT_FALSE(HasLine("Response Message: [")) << row.type << " " << row.data;
            continue;
        }
        ASSERT_EQ(1u, sent.size()) << row.type;
        const AgentMessage_t& answer = sent[0];
        EXPECT_EQ(row.answerStatus, answer.GetResponseStatus()) << row.type;
        if (row.type == "AddJob") {
            EXPECT_NE(std::string::npos,
                      answer.GetMessageData().find("JobEngine scheduler not running."));
        } else {
            EXPECT_EQ(row.answerData, answer.GetMessageData()) << row.type;
            EXPECT_TRUE(zv::rjson::parse(answer.GetMessageData()).is_object()) << row.type;
        }
        // The answer goes back where the request came from, and the client
        // gives it its own id when it sends it.
        EXPECT_EQ(request.GetMessageId(), answer.GetResponseTo()) << row.type;
        EXPECT_EQ("agent-endpoint", answer.GetTargetEndpointId()) << row.type;
        EXPECT_EQ("AgentService", answer.GetRecipientId()) << row.type;
        EXPECT_EQ("engine-endpoint", answer.GetSourceEndpointId()) << row.type;
        EXPECT_EQ("JobEngine", answer.GetSenderId()) << row.type;
        EXPECT_EQ(row.type, answer.GetMessageType());
        EXPECT_TRUE(answer.GetMessageId().empty()) << row.type;
        EXPECT_TRUE(HasLine("Response Message: [")) << row.type;
    }
}

// Every clean stop brings a shut-down notice: handling it reads as nothing
// gone wrong.
TEST_F(HandlerDispatchTest, AShutdownNoticeLogsNoRefusalToAnswerIt) {
    zvtest::ClearLog();
    EXPECT_EQ("", Process(Message("infraShutdownPlugin", "{\"timeout\":\"15000\"}")));
    EXPECT_TRUE(HasLine("shutdown message was received [infraShutdownPlugin]"));
    EXPECT_TRUE(TakeSent().empty());
    for (const auto& line : zvtest::CapturedLog()) {
        EXPECT_EQ(0u, line.level & (ywCore::logger::error | ywCore::logger::warning)) << line.text;
    }
}

TEST_F(HandlerDispatchTest, AFailedRequestIsServedButNeverAnsweredAlsoByTheScheduler) {
    // A running scheduler, which answers an "AddJob" itself.
    ASSERT_TRUE(m_service->store().SetSecret(std::string(64, 'A')));
    ASSERT_TRUE(m_service->store().Open(m_root.str("jobs.db"), false, false));
    m_service->scheduler().Start();
    ASSERT_EQ(JobEngine::JobScheduler::State::RUNNING, m_service->scheduler().GetState());
    TakeSent();
    JobEngine::ScheduledJob job;
    job.Job.JobType = "Test.None";
    const std::string body = JobEngine::ScheduledJob::to_json(job).write();

    ASSERT_EQ("", Process(Message("AddJob", body)));
    std::vector<AgentMessage_t> sent = TakeSent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("ValidResponse", sent[0].GetResponseStatus());

    // The same request marked as failed has no answer to go back as.
    zvtest::ClearLog();
    ASSERT_EQ("", Process(Message("AddJob", body, "", "ErrorProcessingRequest")));
    EXPECT_TRUE(HasLine("new job added"));
    EXPECT_TRUE(TakeSent().empty());
    EXPECT_FALSE(HasLine("Response Message: ["));
}

TEST_F(HandlerDispatchTest, KeyMessagesThatAnswerNoPendingRequestAreDropped) {
    // No key request is in flight: none of these may reach the key handling,
    // which would end the engine or make and send a key of its own.
    const struct {
        std::string type, responseTo, status;
    } cases[] = {
        {"GetAgentConfigData", "", ""},
        {"GetAgentConfigData", "", "ValidResponse"},
        {"GetAgentConfigData", "some-other-request", "DeliveryTimeout"},
        {"getagentconfigdata", "some-other-request", "ValidResponse"},
        {"SetAgentConfigData", "", ""},
        {"SETAGENTCONFIGDATA", "some-other-request", "ValidResponse"},
    };
    for (const auto& row : cases) {
        zvtest::ClearLog();
        EXPECT_EQ("",
                  Process(Message(row.type, "{\"PluginDataSec\":{}}", row.responseTo, row.status)))
            << row.type;
        const auto dropped =
            zvtest::LinesContaining("unexpected [" + row.type + "] message dropped");
        ASSERT_EQ(1u, dropped.size()) << row.type << " " << row.responseTo << " " << row.status;
        EXPECT_EQ(ywCore::logger::warning, dropped[0].level);
        EXPECT_FALSE(HasLine("jobengine db key")) << row.type;
        EXPECT_FALSE(HasLine("Terminating job engine")) << row.type;
        EXPECT_FALSE(HasLine("signaling shutdown event")) << row.type;
        EXPECT_TRUE(TakeSent().empty()) << row.type;
    }
}

TEST_F(HandlerDispatchTest, ConfigEventBeforeTheSchedulerRunsReloadsTheJobTypes) {
    ASSERT_EQ(JobEngine::JobScheduler::State::STOPPED, m_service->scheduler().GetState());
    // A plug-in installed after the engine started.
    const auto folder = m_root.path() / "plugins" / "newplugin";
    boost::filesystem::create_directories(folder);
    zvtest::WriteFile(
        (folder / "JobEngineConfiguration.json").string(),
        "{\"JobTypes\":{\"Test.New\":{\"command\":\"/bin/sh\",\"args\":[\"-c\",\"exit 0\"]}}}");
    JobEngine::JobDescription description;
    description.JobType = "Test.New";
    auto& engine = m_service->scheduler().execution_engine();
    EXPECT_THROW(engine.SubmitJob(zv::uuid::Generate(), description), std::out_of_range);

    ASSERT_EQ("", Process(Message("ConfigEvent", "{}")));
    EXPECT_TRUE(HasLine("Reconfigure job engine"));
    EXPECT_TRUE(TakeSent().empty());
    EXPECT_NO_THROW(engine.SubmitJob(zv::uuid::Generate(), description));
}

TEST_F(HandlerDispatchTest, FailedDeliveryIsLoggedWithTheWholeMessageAndNotRetried) {
    const AgentMessage_t message = Message("ProcessFinishedJobs", "[]");
    m_handler->ProcessMessageFailed(message);
    const auto lines = zvtest::LinesContaining("JobEngine message failed: ");
    ASSERT_EQ(1u, lines.size());
    // The logger shows each line end inside a line as "?".
    std::string shown = message.ToString(false);
    std::replace(shown.begin(), shown.end(), '\n', '?');
    EXPECT_EQ("JobEngine message failed: " + shown, lines[0].text);
    EXPECT_EQ(ywCore::logger::warning, lines[0].level);
    EXPECT_TRUE(TakeSent().empty());
}

// A job request's description carries the credential the job runs with,
// and its configuration text may hold more: the message's text form in the
// log never shows them, short as the request may be.
TEST_F(HandlerDispatchTest, JobRequestsReachTheLogWithoutTheirCredentials) {
    const std::string job =
        "{\"JobType\":\"Test.Ok\",\"JobConfiguration\":\"{\\\"password\\\":\\\"cfg-s3cret\\\"}\","
        "\"Credential\":{\"Password\":\"pw-s3cret\"}}";
    for (const char* type : {"AddJob", "updatejob"}) {
        zvtest::ClearLog();
        static_cast<void>(Process(Message(type, "{\"Job\":" + job + "}")));
        EXPECT_TRUE(HasLine("JobEngine received message: [")) << type;
        for (const auto& line : zvtest::LinesContaining("s3cret")) {
            ADD_FAILURE() << type << ": " << line.text;
        }
    }
}

TEST_F(HandlerDispatchTest, TraceLinesFramePassesThatThrowAndTheHandlersEnd) {
    EXPECT_EQ("stoi", Process(Message("infraShutdownPlugin", "{\"timeout\":\"\"}")));
    std::vector<std::string> traced;
    for (const auto& line : zvtest::CapturedLog()) {
        if (line.site.find("ProcessMessage") != std::string::npos &&
            (line.text == "entering" || line.text == "exiting")) {
            traced.push_back(line.text);
        }
    }
    EXPECT_EQ((std::vector<std::string>{"entering", "exiting"}), traced);
    zvtest::ClearLog();
    m_handler.reset();
    std::vector<std::string> ended;
    for (const auto& line : zvtest::CapturedLog()) {
        if (line.site.find("~MessageHandler") != std::string::npos) ended.push_back(line.text);
    }
    EXPECT_EQ((std::vector<std::string>{"entering", "exiting"}), ended);
}

}  // namespace
