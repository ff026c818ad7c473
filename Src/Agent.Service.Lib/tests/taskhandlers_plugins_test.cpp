// The agent's handlers of its plug-ins where the agent program cannot be
// made to show it: a refresh whose new preload plug-in never starts, and
// requests that change the stored remote list at the same time.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Agent.Service.Lib/handlers/InstallCompleteTaskHandler.h"
#include "Agent.Service.Lib/handlers/SetPluginsStatusTaskHandler.h"
#include "agent_test_support.h"
#include "core/text/rjson.h"
#include "plugin_test_support.h"

namespace {

using plugintest::PluginFixture;
using ywAsyncRpcCommon::AgentMessage_t;
using PluginIds = WorkerProcessManager::PluginIdSet_t;

AgentMessage_t PluginsRequest(const std::string& type, const std::string& data) {
    AgentMessage_t request;
    request.SetMessageId("1f0e2d3c-0000-4000-8000-000000000001");
    request.SetMessageType(type);
    request.SetSourceEndpointId("SRV.ZUR");
    request.SetTargetEndpointId("agent");
    request.SetSenderId("ZUR");
    request.SetRecipientId("AgentService");
    request.SetMessageData(data);
    return request;
}

// The handler over the fixture's own manager of scripted controllers.
class InstallComplete : public InstallCompleteTaskHandler {
public:
    explicit InstallComplete(WorkerProcessManager& manager) : m_manager(manager) {}
    WorkerProcessManager& GetWorkerProcessManager() override { return m_manager; }

private:
    WorkerProcessManager& m_manager;
};

class InstallCompleteHandler : public PluginFixture {};

TEST_F(InstallCompleteHandler, ANewPreloadPluginThatNeverStartsIsReportedAndNothingIsPruned) {
    Manager().SetDisabledPlugins("Gone", "");
    Manager().SetPreloadRetryDelay(1);
    Write("late.Agent.plugin", plugintest::ExeManifest("Late", R"(,"preload":"1")"));
    factory.onMade = [](plugintest::ScriptedController& made) {
        made.failuresLeft = 100;
        made.failureCode = 0xFFFFFFFEul;
    };
    InstallComplete handler(Manager());
    AgentMessage_t response;
    ASSERT_TRUE(handler.GetResponseMessage(PluginsRequest("PluginsInstallationComplete", ""),
                                           response, nullptr));
    EXPECT_EQ("ErrorProcessingRequest", response.GetResponseStatus());
    const auto data = zv::rjson::parse(response.GetMessageData());
    // The recorded code's low 32 bits, signed.
    EXPECT_EQ(-2, data.at("errorCode").to_int32()) << response.GetMessageData();
    EXPECT_NE(std::string::npos,
              data.at("errorMessage").to_string().find("failed to preload plugin [Late]."));
    EXPECT_TRUE(zvtest::AnyLogContains("refresh failed; "));
    // The plug-in found new stays registered; the disabled list is as it was.
    EXPECT_EQ((PluginIds{"Late"}), Manager().GetPluginIds());
    EXPECT_EQ((PluginIds{"Gone"}), Manager().GetDisabledPlugins().first);
}

// These write the configuration file beside the test program.
class PluginsStatusConfig : public PluginFixture {
protected:
    void SetUp() override {
        PluginFixture::SetUp();
        agenttest::WriteAgentConfig(agenttest::Executer(""));
        ASSERT_TRUE(TaskExecuter::instance()->ProcessConfig());
    }
};

TEST_F(PluginsStatusConfig, ConcurrentRequestsEachDisablingItsOwnIdLeaveEveryIdStored) {
    constexpr int kRequests = 16;
    std::vector<std::string> results(kRequests);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i) {
        threads.emplace_back([i, &results] {
            SetPluginsStatusTaskHandler handler;
            AgentMessage_t response;
            handler.GetResponseMessage(
                PluginsRequest("SetPluginsStatus",
                               R"([{"action":"disable","id":"p)" + std::to_string(i) + R"("}])"),
                response, nullptr);
            results[i] = response.GetMessageData();
        });
    }
    for (auto& thread : threads) thread.join();
    PluginIds expected;
    for (int i = 0; i < kRequests; ++i) {
        EXPECT_EQ(0u, results[i].find(R"({"Result":"Success")")) << results[i];
        expected.insert("p" + std::to_string(i));
    }
    EXPECT_EQ(expected,
              TaskExecuter::instance()->GetWorkerProcessManager().GetDisabledPlugins().first);
    // What the file holds is what a restart reads.
    ASSERT_TRUE(TaskExecuter::instance()->ProcessConfig());
    EXPECT_EQ(expected,
              TaskExecuter::instance()->GetWorkerProcessManager().GetDisabledPlugins().first);
}

}  // namespace
