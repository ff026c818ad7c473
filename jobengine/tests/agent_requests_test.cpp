// The job engine's requests to the server and to the agent, seen by a
// recorder installed in place of the plug-in client's send.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <string>
#include <vector>

#include "../../tests/support/log_capture.h"
#include "../../tests/support/temp_folder.h"
#include "AsyncRpcCommon/data/DataConversion.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "core/errors/ErrorText.h"
#include "jobengine/agent/AgentRequests.h"
#include "jobengine/agent/JobEngineConfiguration.h"
#include "jobengine/agent/MessageHandler.h"
#include "jobengine/agent/ServerReport.h"

namespace {

using JobEngine::JobEngineConfiguration;
using ywAsyncRpcCommon::AgentMessage_t;

class AgentRequestsTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        zvtest::FreshLogCaptureTest::SetUp();
        m_previousFolder = boost::filesystem::current_path();
        boost::filesystem::create_directories(m_folder.path() / "jobs");
        boost::filesystem::current_path(m_folder.path() / "jobs");
        JobEngineConfiguration::ResetForTests();
        JobEngineConfiguration::instance();
        m_previousSender = JobEngine::SetRequestSender([this](AgentMessage_t& message) {
            if (!m_timeoutSetBySender.empty()) message.SetTimeout(m_timeoutSetBySender);
            m_sent.push_back(message);
        });
        zvtest::ClearLog();
    }
    void TearDown() override {
        JobEngine::SetRequestSender(m_previousSender);
        JobEngineConfiguration::ResetForTests();
        boost::filesystem::current_path(m_previousFolder);
        zvtest::FreshLogCaptureTest::TearDown();
    }

    void Register() {
        auto& configuration = JobEngineConfiguration::instance();
        configuration.set_ams_id("server-device");
        configuration.set_endpoint("agent-endpoint");
        configuration.set_device_id("jobengine-device");
    }

    zvtest::TempFolder m_folder{"jobengine-requests"};
    boost::filesystem::path m_previousFolder;
    JobEngine::RequestSender_t m_previousSender;
    std::vector<AgentMessage_t> m_sent;
    std::string m_timeoutSetBySender;
};

TEST_F(AgentRequestsTest, FinishedJobsGoToTheServerWithANewIdAnd300) {
    const auto first = JobEngine::SendProcessFinishedJobs("[{\"ExecId\":\"1\"}]");
    const auto second = JobEngine::SendProcessFinishedJobs("[]");
    ASSERT_EQ(m_sent.size(), 2u);
    const AgentMessage_t& message = m_sent[0];
    EXPECT_EQ(first.first, message.GetMessageId());
    EXPECT_EQ(zv::uuid::ToText(zv::uuid::FromText(first.first)), first.first);
    EXPECT_EQ(first.second, 300);
    EXPECT_NE(first.first, second.first);
    EXPECT_EQ(second.first, m_sent[1].GetMessageId());
    EXPECT_EQ(message.GetMessageType(), "ProcessFinishedJobs");
    EXPECT_EQ(message.GetMessageData(), "[{\"ExecId\":\"1\"}]");
    EXPECT_EQ(message.GetRecipientId(), "JobEngine");
    // The client gives the default time-out; the engine sets none.
    EXPECT_EQ(message.GetTimeout(), "");
    // Before the registration the identity texts are empty.
    EXPECT_EQ(message.GetSourceEndpointId(), "");
    EXPECT_EQ(message.GetSenderId(), "");
    EXPECT_EQ(message.GetTargetEndpointId(), "");
}

// A large result is held once on its way: the text given is the one the
// sender gets (its buffer moved along, never copied), and the id and the
// time-out read after the send are the sent message's.
TEST_F(AgentRequestsTest, TheFinishedJobsTextIsHandedToTheSenderNotCopied) {
    std::string data(1 << 20, 'r');
    const char* const buffer = data.data();
    const char* seen = nullptr;
    const auto recorder = JobEngine::SetRequestSender([&seen](AgentMessage_t& message) {
        seen = message.find("MessageData")->second.data();
        message.SetTimeout("12");
    });
    const auto sent = JobEngine::SendProcessFinishedJobs(std::move(data));
    JobEngine::SetRequestSender(recorder);
    EXPECT_EQ(seen, buffer);
    EXPECT_EQ(sent.second, 12);
    EXPECT_FALSE(zv::uuid::IsNilText(sent.first));
}

// The log text of a message, made without a copy of its data, is the
// message's own ToString(false) text: short and long data, a data text the
// filter hides, more keys than are printed (the data among them or past
// them), and attached files.
TEST(MessageLogText, IsTheMessagesOwnText) {
    const auto message = [](const std::string& type, std::size_t length, int extraKeys,
                            bool files) {
        AgentMessage_t m;
        m.SetMessageId("4a1c3a52-9d7e-4f0b-8a51-0c2d6e7f8a90");
        m.SetMessageType(type);
        m.SetMessageData(std::string(length, 'x'));
        for (int i = 0; i < extraKeys; ++i) m.Set("Extra" + std::to_string(100 + i), "v");
        for (int i = 0; i < extraKeys; ++i) m.Set("A" + std::to_string(100 + i), "w");
        if (files) {
            ywAsyncRpcCommon::CPropertyMap attached{{"k", "v"}};
            m.GetFiles().push_back(ywAsyncRpcCommon::PropertyMapToData(
                attached, true, "f", ywAsyncRpcCommon::CPropertyMap(), false));
        }
        return m;
    };
    const AgentMessage_t cases[] = {
        message("ProcessFinishedJobs", 0, 0, false),
        message("ProcessFinishedJobs", 255, 0, false),
        message("ProcessFinishedJobs", 256, 0, false),
        message("ProcessFinishedJobs", 1 << 20, 0, true),
        message("SetAgentConfigData", 1 << 20, 0, false),
        message("ProcessFinishedJobs", 4096, 5, false),
        message("ProcessFinishedJobs", 4096, 12, true),
    };
    for (const auto& m : cases) {
        EXPECT_EQ(m.ToString(false), JobEngine::MessageLogText(m))
            << m.GetMessageType() << " " << m.GetMessageData().size();
    }
    AgentMessage_t noData;
    noData.SetMessageType("ProcessJobProgress");
    EXPECT_EQ(noData.ToString(false), JobEngine::MessageLogText(noData));
}

TEST_F(AgentRequestsTest, ServerRequestsCarryTheRegistrationsIdentityAndTheSentTimeout) {
    Register();
    // The client fills "Timeout" while it sends; the answer reads it after.
    m_timeoutSetBySender = "45.9";
    const auto sent = JobEngine::SendProcessFinishedJobs("{}");
    EXPECT_EQ(sent.second, 45);
    JobEngine::SendProcessJobProgress("{\"progress\":1}");
    ASSERT_EQ(m_sent.size(), 2u);
    for (const auto& message : m_sent) {
        EXPECT_EQ(message.GetSourceEndpointId(), "agent-endpoint");
        EXPECT_EQ(message.GetSenderId(), "jobengine-device");
        EXPECT_EQ(message.GetTargetEndpointId(), "server-device");
        EXPECT_EQ(message.GetRecipientId(), "JobEngine");
    }
    EXPECT_EQ(m_sent[1].GetMessageType(), "ProcessJobProgress");
    EXPECT_EQ(m_sent[1].GetMessageData(), "{\"progress\":1}");
}

TEST_F(AgentRequestsTest, ServerRequestIsLoggedWithAllItsPropertiesAndItsDataAtVerbose) {
    Register();
    JobEngine::MessageHandler::SendRequestRemote("ProcessJobProgress", "{\"k\":2}");
    ASSERT_EQ(m_sent.size(), 1u);
    const auto lines = zvtest::CapturedLog();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, ywCore::logger::info);
    // One line: the logger shows the form's inner line ends as "?".
    std::string form = m_sent[0].ToString(false);
    for (char& ch : form) {
        if (ch == '\n') ch = '?';
    }
    EXPECT_EQ(lines[0].text, form);
    EXPECT_NE(lines[0].text.find(m_sent[0].GetMessageId()), std::string::npos);
    EXPECT_EQ(lines[1].level, ywCore::logger::verbose);
    EXPECT_EQ(lines[1].text, "{\"k\":2}");
}

TEST_F(AgentRequestsTest, KeyRequestsGoToTheAgentServiceAsTheJobEngineUnlogged) {
    Register();
    const std::string ids[] = {"4a1c3a52-9d7e-4f0b-8a51-0c2d6e7f8a90",
                               "5b2d4b63-ae8f-4a1c-9b62-1d3e7f8a9b01"};
    JobEngine::SendGetAgentConfigData("{\"get\":1}", ids[0]);
    JobEngine::SendSetAgentConfigData("{\"set\":2}", ids[1]);
    ASSERT_EQ(m_sent.size(), 2u);
    const struct {
        const char* type;
        const char* data;
    } expected[] = {{"GetAgentConfigData", "{\"get\":1}"}, {"SetAgentConfigData", "{\"set\":2}"}};
    for (std::size_t i = 0; i < 2; ++i) {
        const AgentMessage_t& message = m_sent[i];
        SCOPED_TRACE(expected[i].type);
        EXPECT_EQ(message.GetMessageType(), expected[i].type);
        EXPECT_EQ(message.GetMessageData(), expected[i].data);
        EXPECT_EQ(message.GetRecipientId(), "AgentService");
        EXPECT_EQ(message.GetSenderId(), "JobEngine");
        EXPECT_EQ(message.GetSourceEndpointId(), "agent-endpoint");
        EXPECT_EQ(message.GetTargetEndpointId(), "agent-endpoint");
        // The caller's id, known before the answer can come.
        EXPECT_EQ(message.GetMessageId(), ids[i]);
    }
    // The data holds the database key: nothing of it reaches the log.
    EXPECT_TRUE(zvtest::CapturedLog().empty());
}

// A report the server must get is sent again, under a new id, after each
// answer that says it was not delivered, and not after one that says it
// was; answers to other messages are not its.
TEST_F(AgentRequestsTest, AServerReportIsSentAgainUntilDelivered) {
    JobEngine::ServerReport::ResetForTests();
    Register();
    JobEngine::SendPluginStartFailed("lost");
    ASSERT_EQ(m_sent.size(), 1u);
    EXPECT_EQ(m_sent[0].GetMessageType(), "PluginStartFailed");
    EXPECT_EQ(m_sent[0].GetRecipientId(), "ZUR");
    EXPECT_EQ(m_sent[0].GetTargetEndpointId(), "server-device");
    EXPECT_EQ(m_sent[0].GetMessageData(),
              R"({"id":"JobEngine","failureCount":1,"errorMessage":"lost"})");

    // Not yet answered: nothing to retry.
    JobEngine::ServerReport::RetryIfUndelivered();
    EXPECT_EQ(m_sent.size(), 1u);
    EXPECT_FALSE(JobEngine::ServerReport::TakeAnswer("another-message", false));
    EXPECT_TRUE(JobEngine::ServerReport::TakeAnswer(m_sent[0].GetMessageId(), false));
    JobEngine::ServerReport::RetryIfUndelivered();
    ASSERT_EQ(m_sent.size(), 2u);
    EXPECT_NE(m_sent[1].GetMessageId(), m_sent[0].GetMessageId());
    EXPECT_EQ(m_sent[1].GetMessageData(), m_sent[0].GetMessageData());
    // An answer to the first send no longer settles it.
    EXPECT_FALSE(JobEngine::ServerReport::TakeAnswer(m_sent[0].GetMessageId(), true));

    EXPECT_TRUE(JobEngine::ServerReport::TakeAnswer(m_sent[1].GetMessageId(), true));
    JobEngine::ServerReport::RetryIfUndelivered();
    EXPECT_EQ(m_sent.size(), 2u);
    EXPECT_FALSE(JobEngine::ServerReport::Undelivered());
}

TEST_F(AgentRequestsTest, ReplacingTheSenderReturnsTheOneInstalled) {
    std::vector<std::string> second;
    const auto recorder = JobEngine::SetRequestSender(
        [&second](AgentMessage_t& message) { second.push_back(message.GetMessageType()); });
    JobEngine::SendGetAgentConfigData("{}", "4a1c3a52-9d7e-4f0b-8a51-0c2d6e7f8a90");
    EXPECT_EQ(second, std::vector<std::string>{"GetAgentConfigData"});
    EXPECT_TRUE(m_sent.empty());
    // Putting the first back routes to it again.
    JobEngine::SetRequestSender(recorder);
    JobEngine::SendSetAgentConfigData("{}", "5b2d4b63-ae8f-4a1c-9b62-1d3e7f8a9b01");
    ASSERT_EQ(m_sent.size(), 1u);
    EXPECT_EQ(second.size(), 1u);
}

}  // namespace
