// Ending tasks locally, per device and for all devices, the periodic checks
// and the commands between two task managers that end the half of a task
// the peer no longer holds.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "taskmanager_test_support.h"

namespace {

using namespace rpctest;
using zvtest::AnyLogContains;

class TaskCancelTest : public TaskPairTest {
protected:
    // A send task of the client to the server, or of the server to a client.
    struct SendTask {
        std::shared_ptr<KeepingCallback> callback;
        SendTask_ptr_t task;
        utf_string id;
    };
    SendTask MakeSendTask(TestTaskManager& manager, const utf_string& deviceId) {
        SendTask made;
        made.callback = std::make_shared<KeepingCallback>(&manager, deviceId, kRecorderName);
        made.task = manager.CreateSendTask(made.callback);
        made.id = made.task->GetData().GetTaskId();
        return made;
    }
    // The one result a send task ended with, read as an error map.
    CPropertyMap EndedWith(const SendTask& sent, const char* context) {
        EXPECT_TRUE(sent.task->GetData().IsTaskCompleted());
        EXPECT_EQ(sent.callback->received.load(), 1);
        EXPECT_EQ(sent.callback->removed.load(), 1);
        SessionResults_t results;
        EXPECT_EQ(sent.task->GetData().GetReceivedResults(results, true), 1u);
        if (results.empty()) return CPropertyMap();
        const SessionResult_t& result = results.front();
        EXPECT_EQ(result.GetStatus(), kSessionCanceled);
        EXPECT_EQ(result.GetErrorCode(), 1);
        EXPECT_EQ(result.GetErrorMessage(), "Data canceled error");
        const auto data = result.GetEntry()->GetData();
        EXPECT_EQ(data->GetName(), "infraError");
        EXPECT_EQ(data->GetProperties().GetValue(kTaskIdProperty), sent.id);
        EXPECT_EQ(data->GetProperties().GetValue(kTaskCompletedProperty), "1");
        const CPropertyMap error = ContentOf(data);
        EXPECT_EQ(error.GetValue(kTaskErrorKey), "Data canceled error");
        EXPECT_EQ(error.GetValue(kTaskErrorCodeKey), "1");
        EXPECT_EQ(error.GetValue(kTaskErrorContextKey), context);
        return error;
    }
};

constexpr const char* kCancelSendTaskContext =
    "bool ywAsyncRpcCommon::TaskManager::CancelSendTask(const utf_string&)";

TEST_F(TaskCancelTest, ChecksRunOnlyOnceMoreThanTheIntervalHasPassed) {
    EXPECT_EQ(client.SetCleanupInterval(1e9), 300.0);
    EXPECT_EQ(client.GetCleanupInterval(), 1e9);
    clientQP.AddCache(kServerId);
    TaskManager::TaskIdList_t ids;
    for (int i = 0; i < 3; ++i) ids.push_back(MakeSendTask(client, kServerId).id);
    ids.sort();

    client.OnWakeupImpl(clientQP, WAIT_TIMEOUT, 4);
    EXPECT_TRUE(AnyLogContains("tasks cleanup flag [0], elapsed ["));
    EXPECT_TRUE(
        AnyLogContains("] s, SendTasks [3], ReceivedTasks [0], wait code [258], counter [4]"));
    EXPECT_TRUE(TakeQueued(clientQP, kServerId).empty());

    client.SetCleanupInterval(0.0);
    client.OnWakeupImpl(clientQP, 0, 5);
    const auto commands = TakeQueued(clientQP, kServerId);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]->GetName(), "");
    EXPECT_EQ(commands[0]->GetProperties().GetValue(kTaskHandlerProperty), "Command_tm_");
    EXPECT_FALSE(commands[0]->GetProperties().Has(kTaskIdProperty));
    const CPropertyMap payload = ContentOf(commands[0]);
    EXPECT_EQ(payload.GetValue("tmCommand"), "CheckSendTasks");
    EXPECT_EQ(payload.size(), 4u);
    TaskManager::TaskIdList_t listed{payload.GetValue("tmTaskID"), payload.GetValue("tmTaskID1"),
                                     payload.GetValue("tmTaskID2")};
    listed.sort();
    EXPECT_EQ(listed, ids);

    // The check moved the last check moment: not again within an hour.
    client.SetCleanupInterval(3600.0);
    client.OnWakeupImpl(clientQP, 0, 6);
    EXPECT_TRUE(TakeQueued(clientQP, kServerId).empty());
}

TEST_F(TaskCancelTest, ATaskFreeWakeupMovesTheLastCheck) {
    // More than the interval passes after construction without tasks; the
    // wake-up then restarts the interval, so the first task is not checked
    // at once.
    client.SetCleanupInterval(0.3);
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    client.OnWakeupImpl(clientQP, 0, 1);
    clientQP.AddCache(kServerId);
    MakeSendTask(client, kServerId);
    client.OnWakeupImpl(clientQP, 0, 2);
    EXPECT_TRUE(TakeQueued(clientQP, kServerId).empty());
}

TEST_F(TaskCancelTest, TasksOfADeviceThatIsNotConnectedEndLocally) {
    client.SetCleanupInterval(-1.0);
    server.SetCleanupInterval(-1.0);
    const SendTask sent = MakeSendTask(client, kServerId);
    HandlerLog::Get().mode = HandlerMode::Keep;
    const auto received = server.GetOrCreateReceivedTask(kClientId, "r-1", kRecorderName, true);

    client.OnWakeupImpl(clientQP, 0, 1);
    server.OnWakeupImpl(serverQP, 0, 1);
    EndedWith(sent, kCancelSendTaskContext);
    EXPECT_FALSE(client.GetSendTask(sent.id));
    EXPECT_TRUE(received->GetData().IsCanceled());
    EXPECT_FALSE(server.GetReceivedTask("r-1"));
    EXPECT_TRUE(
        AnyLogContains("deviceID [server-1], connected status [0] - canceling [1] "
                       "SendTasks"));
    EXPECT_TRUE(
        AnyLogContains("deviceID [client-1], connected status [0] - canceling [1] "
                       "Received Tasks"));
    // Nobody was told.
    EXPECT_TRUE(TakeQueued(clientQP, kServerId).empty());
    EXPECT_TRUE(TakeQueued(serverQP, kClientId).empty());
}

TEST_F(TaskCancelTest, ConnectedDevicesGetOneReceivedTasksCheckEach) {
    server.SetCleanupInterval(-1.0);
    HandlerLog::Get().mode = HandlerMode::Keep;
    serverQP.AddCache(kClientId);
    serverQP.AddCache(kOtherClientId);
    server.GetOrCreateReceivedTask(kClientId, "r-1", kRecorderName, true);
    server.GetOrCreateReceivedTask(kClientId, "r-2", kRecorderName, true);
    server.GetOrCreateReceivedTask(kOtherClientId, "r-3", kRecorderName, true);
    server.OnWakeupImpl(serverQP, 0, 1);
    for (const auto& expected :
         {std::make_pair(kClientId, 3u), std::make_pair(kOtherClientId, 2u)}) {
        const auto commands = TakeQueued(serverQP, expected.first);
        ASSERT_EQ(commands.size(), 1u);
        const CPropertyMap payload = ContentOf(commands[0]);
        EXPECT_EQ(payload.GetValue("tmCommand"), "CheckReceivedTasks");
        EXPECT_EQ(payload.size(), expected.second);
    }
    EXPECT_TRUE(AnyLogContains("deviceID [client-1], Submitted ReceivedTasks Check Command ["));
    EXPECT_EQ(server.GetReceivedTask("r-1")->GetData().IsCanceled(), false);
}

TEST_F(TaskCancelTest, CancelingOneTaskEndsOnlyThisSide) {
    clientQP.AddCache(kServerId);
    const SendTask sent = MakeSendTask(client, kServerId);
    EXPECT_FALSE(client.CancelSendTask(sent.id));
    EndedWith(sent, kCancelSendTaskContext);
    EXPECT_FALSE(client.GetSendTask(sent.id));
    // Completed before its removal: no "Cancel" goes out.
    EXPECT_TRUE(TakeQueued(clientQP, kServerId).empty());
    EXPECT_FALSE(client.CancelSendTask(sent.id));
    EXPECT_TRUE(AnyLogContains("task ID [" + sent.id + "] was not found."));

    // A received task stays; its sender gets the completed cancel result.
    HandlerLog::Get().mode = HandlerMode::Keep;
    const auto received = server.GetOrCreateReceivedTask(kClientId, "r-1", kRecorderName, true);
    EXPECT_FALSE(server.CancelReceivedTask("R-1"));
    EXPECT_EQ(server.GetReceivedTask("r-1"), received);
    EXPECT_FALSE(received->GetData().IsCanceled());
    const auto results = TakeQueued(serverQP, kClientId);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]->GetName(), "infraError");
    EXPECT_EQ(results[0]->GetProperties().GetValue(kTaskIdProperty), "R-1");
    EXPECT_EQ(results[0]->GetProperties().GetValue(kTaskCompletedProperty), "1");
    const CPropertyMap error = ContentOf(results[0]);
    EXPECT_EQ(error.GetValue(kTaskErrorKey), "Cancelling: device ID [client-1], task ID [R-1]");
    EXPECT_EQ(error.GetValue(kTaskErrorCodeKey), "1");
    EXPECT_EQ(error.GetValue(kTaskErrorContextKey), "TaskManager::SendCancelResult");
    EXPECT_FALSE(server.CancelReceivedTask("none"));
    EXPECT_TRUE(TakeQueued(serverQP, kClientId).empty());
}

TEST_F(TaskCancelTest, CancelCommandsGoOnlyToConnectedDevicesUnlessForced) {
    client.SendTaskCancelCommand(kServerId, "t-1", false);
    EXPECT_TRUE(
        AnyLogContains("taskID [t-1], deviceID [server-1], ignored Cancel Command, "
                       "connected status [0]"));
    EXPECT_TRUE(TakeQueued(clientQP, kServerId).empty());
    client.SendTaskCancelCommand(kServerId, "t-1", true);
    auto commands = TakeQueued(clientQP, kServerId);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(ContentOf(commands[0]).GetMap(),
              (CPropertyMap{{"tmCommand", "Cancel"}, {"tmTaskID", "t-1"}}).GetMap());
    EXPECT_TRUE(AnyLogContains("taskID [t-1], deviceID [server-1], Submitted Cancel Command ["));
    clientQP.AddCache(kServerId);
    client.SendTaskCancelCommand(kServerId, "t-2", false);
    EXPECT_EQ(TakeQueued(clientQP, kServerId).size(), 1u);
}

TEST_F(TaskCancelTest, CancelingADeviceEndsEverythingItHasHere) {
    auto sink = std::make_shared<RecordingSink>();
    serverQP.AddEvent(sink);
    serverQP.AddCache(kClientId);
    serverQP.AddCache(kOtherClientId);
    HandlerLog::Get().mode = HandlerMode::Keep;
    const SendTask sent = MakeSendTask(server, kClientId);
    server.Send(sent.id, MapData({}, "pending"), TaskManager::rtCreate);
    serverQP.Send(kClientId, MapData({}, "loose"));
    const auto received = server.GetOrCreateReceivedTask(kClientId, "r-1", kRecorderName, true);
    const SendTask other = MakeSendTask(server, kOtherClientId);

    server.CancelDeviceTasks(kClientId);
    EXPECT_EQ(serverQP.GetSendQueueSize(kClientId), 0u);
    EXPECT_EQ(CountOf(sink->Events(), "send"), 2u);
    EXPECT_TRUE(
        AnyLogContains("device ID [client-1], queue processor removed: sending [2], "
                       "receiving [0]"));
    EndedWith(sent, "TaskManager::CancelDeviceSendTasks");
    EXPECT_TRUE(received->GetData().IsCanceled());
    EXPECT_FALSE(server.GetReceivedTask("r-1"));
    EXPECT_FALSE(serverQP.IsClientConnected(kClientId));
    EXPECT_EQ(CountOf(sink->Events(), "disconnect"), 1u);
    EXPECT_EQ(server.disconnectHooks.load(), 1);
    EXPECT_TRUE(AnyLogContains("Client with device ID [client-1] was disconnected, timeout ["));
    EXPECT_TRUE(AnyLogContains("device ID [client-1] - completed."));
    // Nothing of the other device changed.
    EXPECT_TRUE(serverQP.IsClientConnected(kOtherClientId));
    EXPECT_EQ(server.GetSendTask(other.id), other.task);
    EXPECT_FALSE(other.task->GetData().IsTaskCompleted());

    // A device with nothing: the counts are 0 and it is not disconnected
    // twice.
    zvtest::ClearLog();
    server.CancelDeviceTasks(kClientId);
    EXPECT_TRUE(
        AnyLogContains("device ID [client-1], queue processor removed: sending [0], "
                       "receiving [0]"));
    EXPECT_EQ(CountOf(sink->Events(), "disconnect"), 1u);
}

TEST_F(TaskCancelTest, CancelingAllConnectionsHonoursTheFilter) {
    serverQP.AddCache(kClientId);
    serverQP.AddCache(kOtherClientId);
    const SendTask first = MakeSendTask(server, kClientId);
    const SendTask second = MakeSendTask(server, kOtherClientId);
    server.CancelTasks(false, [](const utf_string& device) { return device != kOtherClientId; });
    EXPECT_TRUE(first.task->GetData().IsTaskCompleted());
    EXPECT_FALSE(serverQP.IsClientConnected(kClientId));
    EXPECT_TRUE(AnyLogContains("skipping connection [client-2]"));
    EXPECT_TRUE(AnyLogContains("], connections number [2], connections only flag [0]"));
    EXPECT_FALSE(second.task->GetData().IsTaskCompleted());
    EXPECT_TRUE(serverQP.IsClientConnected(kOtherClientId));

    // Connections only: the disconnect reaction ends the tasks.
    server.CancelTasks(true, nullptr);
    EXPECT_TRUE(second.task->GetData().IsTaskCompleted());
    EXPECT_FALSE(serverQP.IsClientConnected(kOtherClientId));
    EXPECT_EQ(server.disconnectHooks.load(), 2);
}

TEST_F(TaskCancelTest, StoppingEndsTheTasksOfEveryDevice) {
    HandlerLog::Get().mode = HandlerMode::Keep;
    std::vector<SendTask> sent;
    for (const char* device : {"a", "b", "a", "c"}) sent.push_back(MakeSendTask(server, device));
    for (const char* id : {"r-1", "r-2", "r-3"}) {
        server.GetOrCreateReceivedTask(id[2] == '1' ? "a" : "b", id, kRecorderName, true);
    }
    server.Stop(1000, TaskManager::ssTasks);
    for (const auto& task : sent) EndedWith(task, "TaskManager::CancelDeviceSendTasks");
    EXPECT_EQ(HandlerLog::Get().Of("canceled").size(), 3u);
    TaskManager::DevicesTasks_t left;
    server.GetReceivedTasks(left);
    EXPECT_TRUE(left.empty());
}

TEST_F(TaskCancelTest, ConnectsAreLoggedByTheProcessorsSide) {
    ClientInfo_t info(ProcessTimeNow());
    server.OnClientConnectImpl(serverQP, kClientId, info);
    client.OnClientConnectImpl(clientQP, kServerId, info);
    EXPECT_TRUE(AnyLogContains("Client with device ID [client-1] was connected"));
    EXPECT_TRUE(AnyLogContains("Server with device ID [server-1] was connected"));
    EXPECT_EQ(server.connectHooks.load(), 1);
    client.OnClientDisconnectImpl(clientQP, kServerId, info);
    EXPECT_TRUE(AnyLogContains("Server with device ID [server-1] was disconnected, timeout ["));
    EXPECT_EQ(client.disconnectHooks.load(), 1);
}

// The checks between two connected task managers, through the exchange.
class TaskCheckTest : public TaskCancelTest {
protected:
    void SetUp() override {
        TaskCancelTest::SetUp();
        HandlerLog::Get().mode = HandlerMode::Keep;
        clientQP.AddCache(kServerId);
        serverQP.AddCache(kClientId);
        client.SetCleanupInterval(-1.0);
        server.SetCleanupInterval(-1.0);
    }
    // A task of the client that the server serves (and keeps open).
    SendTask LiveTask() {
        const SendTask live = MakeSendTask(client, kServerId);
        client.Send(live.id, MapData({}, "request"), TaskManager::rtCreate);
        EXPECT_TRUE(ExchangeUntil([&] { return server.GetReceivedTask(live.id) != nullptr; }));
        return live;
    }
};

TEST_F(TaskCheckTest, ASendTaskThePeerNoLongerHoldsEndsWithTheCancelResult) {
    const SendTask live = LiveTask();
    const SendTask orphan = MakeSendTask(client, kServerId);
    client.OnWakeupImpl(clientQP, 0, 1);
    ASSERT_TRUE(ExchangeUntil([&] { return orphan.task->GetData().IsTaskCompleted(); }));

    SessionResults_t results;
    ASSERT_EQ(orphan.task->GetData().GetReceivedResults(results, true), 1u);
    const auto data = results.front().GetEntry()->GetData();
    EXPECT_EQ(data->GetName(), "infraError");
    CPropertyMap error;
    EXPECT_FALSE(TaskManager::ProcessResultImpl(results.front(), error));
    EXPECT_EQ(error.GetValue(kTaskErrorCodeKey), "1");
    EXPECT_EQ(error.GetValue(kTaskErrorKey),
              "Cancelling: device ID [client-1], task ID [" + orphan.id + "]");
    // The task both sides hold stays open on both.
    Exchanges(3);
    EXPECT_FALSE(live.task->GetData().IsTaskCompleted());
    EXPECT_FALSE(server.GetReceivedTask(live.id)->GetData().IsCanceled());
}

TEST_F(TaskCheckTest, AReceivedTaskThePeerNoLongerHoldsIsCanceled) {
    const SendTask live = LiveTask();
    const auto orphan = server.GetOrCreateReceivedTask(kClientId, "orphan", kRecorderName, true);
    server.OnWakeupImpl(serverQP, 0, 1);
    ASSERT_TRUE(ExchangeUntil([&] { return orphan->GetData().IsCanceled(); }));
    EXPECT_FALSE(server.GetReceivedTask("orphan"));
    const auto canceled = HandlerLog::Get().Of("canceled");
    ASSERT_EQ(canceled.size(), 1u);
    EXPECT_EQ(canceled[0].taskId, "orphan");
    Exchanges(3);
    EXPECT_TRUE(server.GetReceivedTask(live.id));
    EXPECT_FALSE(live.task->GetData().IsTaskCompleted());
}

}  // namespace
