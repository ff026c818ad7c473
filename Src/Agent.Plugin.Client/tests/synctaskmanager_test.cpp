// The plug-in's client queue processor and task manager: the processor runs
// from its first use, and a ping task of the agent's task manager reaches
// the plug-in's task manager through it and is answered.
#include "Agent.Plugin.Client/SyncTaskManager.h"

#include <gtest/gtest.h>

#include "Agent.Plugin.Client/SyncClientQueueProcessor.h"
#include "AsyncRpcCommon/tasks/SendTaskCallback.h"
#include "taskmanager_test_support.h"

namespace {

using namespace ywAsyncRpcCommon;
using namespace rpctest;
using ZorvikAgentPluginClientImpl::SyncClientQueueProcessor;
using ZorvikAgentPluginClientImpl::SyncTaskManager;

class SyncTaskManagerTest : public RpcTest {
protected:
    void SetUp() override {
        RpcTest::SetUp();
        SyncClientQueueProcessor::ResetForTests();
    }
    void TearDown() override {
        serverQP.Stop(1000);
        SyncClientQueueProcessor::ResetForTests();
        RpcTest::TearDown();
    }

    ServerQueueProcessorImpl serverQP{"AgentQP", 1, 4, 1000};
};

TEST_F(SyncTaskManagerTest, QueueProcessorRunsFromItsFirstUse) {
    SyncClientQueueProcessor* first = SyncClientQueueProcessor::instance();
    EXPECT_EQ("SyncClientQP", first->GetName());
    EXPECT_TRUE(first->IsRunning());
    EXPECT_EQ(first, SyncClientQueueProcessor::instance());
    SyncClientQueueProcessor::ResetForTests();
    EXPECT_FALSE(SyncClientQueueProcessor::exists());
    EXPECT_TRUE(SyncClientQueueProcessor::instance()->IsRunning());
}

TEST_F(SyncTaskManagerTest, AgentPingTaskIsAnsweredByThePluginTaskManager) {
    SyncClientQueueProcessor& pluginQP = *SyncClientQueueProcessor::instance();
    SyncTaskManager plugin(&pluginQP, nullptr);
    TestTaskManager agent(&serverQP);
    EXPECT_NE(nullptr, plugin.GetTaskHandler(kPingHandlerName));
    EXPECT_NE(nullptr, plugin.GetTaskHandler(kCommandHandlerName));

    // The plug-in has connected once: the agent knows it under its ID.
    SyncExchange(pluginQP, serverQP);
    auto callback = std::make_shared<PingCallback>(&agent, kClientId);
    const auto task = agent.CreateSendTask(callback);
    const utf_string taskId = task->GetData().GetTaskId();
    agent.Send(taskId, MapData(CPropertyMap(), "ping"), TaskManager::rtCreate);
    for (int i = 0; i < 20 && !task->GetData().IsTaskCompleted(); ++i) {
        SyncExchange(pluginQP, serverQP);
    }
    ASSERT_TRUE(task->GetData().IsTaskCompleted());
    EXPECT_EQ(0u, ywCore::WaitForSingleEvent(callback->GetTaskCompletedEvent(), 0));
    EXPECT_EQ(0, callback->GetLastErrorCode());
    agent.RemoveSendTask(taskId);
}

}  // namespace
