// The default sender is the plug-in client's own send: a request sent
// through a started client comes back with the MessageId and the time-out
// that the client gave it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <string>

#include "../../tests/support/app_data.h"
#include "../../tests/support/log_capture.h"
#include "../../tests/support/temp_folder.h"
#include "Agent.Plugin.Client/Communications.h"
#include "Agent.Plugin.Client/TaskExecuter.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "AsyncRpcCommon/processors/SmartLogging.h"
#include "AsyncRpcCommon/service/AliveMutex.h"
#include "core/errors/ErrorText.h"
#include "jobengine/agent/AgentRequests.h"
#include "jobengine/agent/JobEngineConfiguration.h"

namespace {

class AgentRequestsClientTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        zvtest::ProcessAppData();
        ResetClient();
        zvtest::FreshLogCaptureTest::SetUp();
        m_previousFolder = boost::filesystem::current_path();
        boost::filesystem::create_directories(m_folder.path() / "jobs");
        boost::filesystem::current_path(m_folder.path() / "jobs");
        JobEngine::JobEngineConfiguration::ResetForTests();
        // The default sender, whatever an earlier test left installed.
        JobEngine::SetRequestSender({});
    }
    void TearDown() override {
        ResetClient();
        JobEngine::JobEngineConfiguration::ResetForTests();
        boost::filesystem::current_path(m_previousFolder);
        zvtest::FreshLogCaptureTest::TearDown();
    }
    static void ResetClient() {
        ZorvikAgentPluginClient::Communications::ResetForTests();
        ZorvikAgentPluginClientImpl::TaskExecuter::ResetForTests();
        ywAsyncRpcCommon::SmartLogging::ResetForTests();
    }

    zvtest::TempFolder m_folder{"jobengine-client"};
    boost::filesystem::path m_previousFolder;
    ywAsyncRpcCommon::AliveMutex m_alive;
};

TEST_F(AgentRequestsClientTest, FinishedJobsThroughTheClientReturnItsIdAndDefaultTimeout) {
    const std::string pid = std::to_string(::getpid());
    const std::string agentEndpoint = "YWA" + pid + "jb01";
    m_alive.Create("Global" + agentEndpoint, {});
    auto& executer = *ZorvikAgentPluginClientImpl::TaskExecuter::instance();
    executer.Start();
    executer.SetupEndpoint(
        agentEndpoint, "0b5e55ed-" + pid + "-4000-8000-00000000jb01.YWWP", "ipc_mq_v1",
        [](const ywAsyncRpcCommon::AgentMessage_t&) {},
        [](const ywAsyncRpcCommon::AgentMessage_t&) {});

    const auto sent = JobEngine::SendProcessFinishedJobs("[]");
    EXPECT_EQ(sent.second, 300);
    EXPECT_EQ(zv::uuid::ToText(zv::uuid::FromText(sent.first)), sent.first);
    // The client took it with the engine's pending limit.
    EXPECT_TRUE(zvtest::AnyLogContains("max pending [2147483647]"));
    EXPECT_TRUE(zvtest::AnyLogContains("MessageId [" + sent.first + "]"));
    // The engine's line shows the message the client took over, as the
    // client completed it.
    EXPECT_TRUE(zvtest::AnyLogContains("key=[MessageId], value=[" + sent.first + "]"));
    EXPECT_TRUE(zvtest::AnyLogContains("key=[Timeout], value=[300]"));
}

}  // namespace
