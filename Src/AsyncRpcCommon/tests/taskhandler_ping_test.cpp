// A ping between two task managers: the built-in ping handler answers a task
// with an empty completed result, and ignores a ping without a task.
#include <gtest/gtest.h>

#include "AsyncRpcCommon/tasks/TaskHandlers.h"
#include "taskmanager_test_support.h"

namespace {

using namespace ywAsyncRpcCommon;
using namespace rpctest;
using zvtest::AnyLogContains;

class PingHandlerTest : public TaskPairTest {};

TEST_F(PingHandlerTest, APingIsAnsweredWithAnEmptyCompletedResult) {
    auto callback = std::make_shared<PingCallback>(&client, kServerId);
    const auto task = client.CreateSendTask(callback);
    const utf_string taskId = task->GetData().GetTaskId();
    client.Send(taskId, MapData(CPropertyMap(), "ping"), TaskManager::rtCreate);
    ASSERT_TRUE(ExchangeUntil([&] { return task->GetData().IsTaskCompleted(); }));
    EXPECT_EQ(ywCore::WaitForSingleEvent(callback->GetTaskCompletedEvent(), 0), 0u);

    SessionResults_t results;
    ASSERT_EQ(task->GetData().GetReceivedResults(results, true), 1u);
    const auto data = results.front().GetEntry()->GetData();
    EXPECT_EQ(data->Length(), 0u);
    const auto& properties = data->GetProperties();
    EXPECT_EQ(properties.GetValue(kTaskIdProperty), taskId);
    EXPECT_EQ(properties.GetValue(kTaskCompletedProperty), "1");
    EXPECT_EQ(properties.GetValue(kTaskDataTypeProperty), "xml");
    EXPECT_FALSE(properties.Has(kTaskHandlerProperty));
    CPropertyMap content{{"stale", "x"}};
    EXPECT_TRUE(TaskManager::AsXmlResult(results.front(), content, false));
    EXPECT_TRUE(content.empty());
    EXPECT_EQ(callback->GetLastErrorCode(), 0);

    // The serving side logged the handler's whole life and dropped the task.
    ASSERT_TRUE(ExchangeUntil([&] { return !server.GetReceivedTask(taskId); }));
    const std::string handlerText = "deviceID [client-1], TaskID [" + taskId + "]";
    EXPECT_TRUE(AnyLogContains(handlerText + ", result deviceID [client-1], result: "));
    EXPECT_GE(zvtest::LinesContaining(handlerText).size(),
              5u);  // made, created, received, sent, canceled
    client.RemoveSendTask(taskId);
}

TEST_F(PingHandlerTest, APingWithoutTaskGetsNoAnswer) {
    clientQP.Send(kServerId, MapData(CPropertyMap(), "ping",
                                     CPropertyMap{{kTaskHandlerProperty, kPingHandlerName}}));
    Exchanges(3);
    EXPECT_TRUE(zvtest::LinesContaining("TaskID [], result deviceID [").empty());
    EXPECT_TRUE(TakeQueued(serverQP, kClientId).empty());
    TaskManager::DevicesTasks_t tasks;
    server.GetReceivedTasks(tasks);
    EXPECT_TRUE(tasks.empty());
}

}  // namespace
