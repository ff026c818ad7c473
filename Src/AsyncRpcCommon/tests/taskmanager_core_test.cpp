// The task manager's core: handler registry, send and received task tables,
// sending, removal, lookups, start and stop.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "AsyncRpcCommon/tasks/SendTaskScope.h"
#include "core/threading/CommandScheduler.h"
#include "taskmanager_test_support.h"

namespace {

using namespace rpctest;
using zvtest::AnyLogContains;

class TaskManagerCoreTest : public TaskPairTest {};

TEST_F(TaskManagerCoreTest, TaskReachesItsHandlerAndTheResultComesBack) {
    const auto callback = ClientCallback();
    const SendTask_ptr_t task = client.CreateSendTask(callback);
    ASSERT_TRUE(task);
    const utf_string taskId = task->GetData().GetTaskId();
    EXPECT_TRUE(std::regex_match(
        taskId, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
    EXPECT_EQ(client.GetSendTask(Upper(taskId)), task);

    const utf_string dataId =
        client.Send(taskId, MapData({{"q", "1"}}, "question"), TaskManager::rtCreate);
    ASSERT_TRUE(ExchangeUntil([&] { return task->GetData().IsTaskCompleted(); }));

    // The server made one handler for the task, told it of its creation,
    // handed it the data and, once the completed answer had gone, removed
    // the task.
    const auto made = HandlerLog::Get().Of("made");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].device, kClientId);
    EXPECT_EQ(made[0].taskId, taskId);
    EXPECT_EQ(HandlerLog::Get().Of("created").size(), 1u);
    EXPECT_EQ(HandlerLog::Get().Of("received").size(), 1u);
    EXPECT_TRUE(ExchangeUntil([&] { return HandlerLog::Get().Of("canceled").size() == 1; }));
    EXPECT_FALSE(server.GetReceivedTask(taskId));

    SessionResults_t results;
    ASSERT_EQ(task->GetData().GetReceivedResults(results, true), 1u);
    CPropertyMap answer;
    ASSERT_TRUE(TaskManager::AsXmlResult(results.front(), answer, false));
    EXPECT_EQ(answer.GetValue("echo"), "question");
    EXPECT_TRUE(TaskManager::ProcessResults(results));
    SendTaskData::PendingFiles_t pending;
    task->GetData().GetPendingFiles(pending, false);
    EXPECT_EQ(pending.at(dataId), SendTaskData::Submitted);
    EXPECT_EQ(callback->sent.load(), 1);

    EXPECT_TRUE(client.RemoveSendTask(taskId));
    EXPECT_EQ(callback->removed.load(), 1);
    EXPECT_FALSE(client.GetSendTask(taskId));
}

TEST_F(TaskManagerCoreTest, HandlerNamesAreExactAndLaterRegistrationsReplace) {
    EXPECT_NE(client.GetTaskHandler("Ping_tm_"), nullptr);
    EXPECT_NE(client.GetTaskHandler("Command_tm_"), nullptr);
    EXPECT_EQ(client.GetTaskHandler("ping_tm_"), nullptr);
    EXPECT_EQ(client.GetTaskHandler("PING_TM_"), nullptr);
    EXPECT_EQ(client.GetTaskHandler(""), nullptr);
    client.AddTaskHandler("Ping_tm_", &RecordingHandler::Make);
    EXPECT_EQ(client.GetTaskHandler("Ping_tm_"), &RecordingHandler::Make);
}

TEST_F(TaskManagerCoreTest, OnlySendThrowsForAnUnknownTask) {
    const auto data = MapData({{"k", "v"}});
    for (const utf_string& id : {utf_string("no-such-task"), utf_string()}) {
        const w32_exception e = Failure([&] { client.Send(id, data, TaskManager::rtCreate); });
        EXPECT_EQ(e.GetErrorCode(), 6u);
        EXPECT_EQ(std::string(e.what()), "task ID [" + id + "] was not found.");
    }
    EXPECT_FALSE(data->GetProperties().Has(kTaskIdProperty));
    EXPECT_TRUE(TakeQueued(clientQP, kServerId).empty());

    zvtest::ClearLog();
    EXPECT_FALSE(client.GetSendTask("gone"));
    EXPECT_FALSE(client.GetReceivedTask("gone"));
    EXPECT_EQ(zvtest::LinesContaining("Failure: task ID [gone] was not found.").size(), 2u);
    EXPECT_FALSE(client.RemoveSendTask("gone"));
    EXPECT_FALSE(client.RemoveReceivedTask("gone"));
    EXPECT_EQ(zvtest::LinesContaining("task ID [gone] was not found.").size(), 4u);

    // A received task is no send task, and the reverse.
    server.GetOrCreateReceivedTask(kClientId, "r-1", kRecorderName, true);
    EXPECT_EQ(Failure([&] { server.Send("r-1", data, TaskManager::rtNotSet); }).GetErrorCode(), 6u);
    const utf_string sendId = client.CreateSendTask(ClientCallback())->GetData().GetTaskId();
    EXPECT_FALSE(client.GetReceivedTask(sendId));
    EXPECT_FALSE(server.GetSendTask("r-1"));
}

TEST_F(TaskManagerCoreTest, SendWritesTheTaskPropertiesByItsCreateFlag) {
    struct Case {
        TaskManager::rtCreateFlag_t flag;
        const char* before;  // nullptr: absent
        const char* after;
    } const cases[] = {
        {TaskManager::rtNotSet, nullptr, nullptr},
        {TaskManager::rtNotSet, "1", "1"},
        {TaskManager::rtCreate, "0", "1"},
        {TaskManager::rtDoNotCreate, nullptr, "0"},
        {5, "1", "0"},
    };
    const auto task = client.CreateSendTask(ClientCallback("Target"));
    const utf_string taskId = task->GetData().GetTaskId();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag);
        CPropertyMap properties{{kTaskIdProperty, "stale"}, {"other", "kept"}};
        if (c.before) properties.Set(kTaskCreateProperty, c.before);
        const auto data = MapData({}, "d", properties);
        const utf_string dataId = client.Send(taskId, data, c.flag);
        const CPropertyMap& sent = data->GetProperties();
        EXPECT_EQ(sent.GetValue(kTaskIdProperty), taskId);
        EXPECT_EQ(sent.GetValue(kTaskHandlerProperty), "Target");
        EXPECT_EQ(sent.GetValue("other"), "kept");
        EXPECT_EQ(sent.Has(kTaskCreateProperty), c.after != nullptr);
        if (c.after) {
            EXPECT_EQ(sent.GetValue(kTaskCreateProperty), c.after);
        }
        SendTaskData::PendingFiles_t pending;
        task->GetData().GetPendingFiles(pending, false);
        EXPECT_EQ(pending.at(dataId), SendTaskData::Queued);
    }
    EXPECT_EQ(TakeQueued(clientQP, kServerId).size(), 5u);
}

TEST_F(TaskManagerCoreTest, RemovingAnOpenTaskCancelsItAtThePeerAndWithdrawsQueuedData) {
    clientQP.AddCache(kServerId);
    const auto callback = ClientCallback();
    const auto task = client.CreateSendTask(callback);
    const utf_string taskId = task->GetData().GetTaskId();
    const utf_string queued = client.Send(taskId, MapData({}, "a"), TaskManager::rtCreate);
    const utf_string submitted = client.Send(taskId, MapData({}, "b"), TaskManager::rtCreate);
    task->GetData().SetSendStatus(submitted, SendTaskData::Submitted, true);

    EXPECT_TRUE(client.RemoveSendTask(taskId));
    EXPECT_EQ(callback->removed.load(), 1);
    EXPECT_TRUE(AnyLogContains("task ID [" + taskId + "], deviceID [" + kServerId +
                               "], pending files [2], removed files [1]"));
    // "b" stays queued (it counts as submitted); "a" is withdrawn; a
    // "Cancel" command follows.
    const auto left = TakeQueued(clientQP, kServerId);
    ASSERT_EQ(left.size(), 2u);
    Named(left, "b");
    const auto cancel = Named(left, "");
    EXPECT_EQ(cancel->GetProperties().GetValue(kTaskHandlerProperty), "Command_tm_");
    const CPropertyMap command = ContentOf(cancel);
    EXPECT_EQ(command.GetValue("tmCommand"), "Cancel");
    EXPECT_EQ(command.GetValue("tmTaskID"), taskId);

    // A completed task sends no command, and without pending data no counts
    // are logged.
    const auto done = client.CreateSendTask(ClientCallback());
    done->GetData().SetTaskCompleted();
    zvtest::ClearLog();
    EXPECT_TRUE(client.RemoveSendTask(done->GetData().GetTaskId()));
    EXPECT_TRUE(TakeQueued(clientQP, kServerId).empty());
    EXPECT_FALSE(AnyLogContains("pending files ["));
}

TEST_F(TaskManagerCoreTest, TasksAreFoundPerDevice) {
    const auto a1 = std::make_shared<KeepingCallback>(&client, "Dev-A", "h");
    const auto a2 = std::make_shared<KeepingCallback>(&client, "dev-a", "h");
    const auto b = std::make_shared<KeepingCallback>(&client, "Dev-B", "h");
    const utf_string idA1 = client.CreateSendTask(a1)->GetData().GetTaskId();
    const utf_string idA2 = client.CreateSendTask(a2)->GetData().GetTaskId();
    client.CreateSendTask(b);

    TaskManager::TaskIdList_t ids{"already there"};
    EXPECT_EQ(client.FindSendTasks("Dev-A", ids), 1u);
    EXPECT_EQ(ids, (TaskManager::TaskIdList_t{"already there", idA1}));
    ids.clear();
    EXPECT_EQ(client.FindSendTasks("DEV-A", ids), 0u);

    // Grouping puts both spellings under one device.
    TaskManager::DevicesTasks_t devices{{"stale", {"x"}}};
    client.GetSendTasks(devices);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices["dev-a"].size(), 2u);
    EXPECT_EQ(devices["DEV-B"].size(), 1u);
    EXPECT_TRUE(devices["DEV-A"] == (TaskManager::TaskIdList_t{idA1, idA2}) ||
                devices["DEV-A"] == (TaskManager::TaskIdList_t{idA2, idA1}));

    server.GetOrCreateReceivedTask("Dev-A", "r1", kRecorderName, true);
    server.GetOrCreateReceivedTask("Dev-B", "r2", kRecorderName, true);
    ids.clear();
    EXPECT_EQ(server.FindReceivedTasks("Dev-B", ids), 1u);
    EXPECT_EQ(ids.front(), "r2");
    server.GetReceivedTasks(devices);
    EXPECT_EQ(devices.size(), 2u);
}

TEST_F(TaskManagerCoreTest, ReceivedTaskStateKeepsWhatItsHandlerLeaves) {
    HandlerLog::Get().mode = HandlerMode::Keep;
    const auto task = server.GetOrCreateReceivedTask(kClientId, "r-1", kRecorderName, true);
    ASSERT_TRUE(task);
    ReceivedTaskData& state = task->GetData();
    EXPECT_EQ(state.GetOwner(), &server);
    EXPECT_EQ(state.GetTaskId(), "r-1");
    EXPECT_EQ(state.GetTaskHandlerName(), kRecorderName);
    EXPECT_TRUE(state.GetCallback());

    state.OnReceived(kClientId, Received(MapData({}, "one")));
    state.OnReceived(kClientId, Received(MapData({}, "two")));
    EXPECT_EQ(ywCore::WaitForSingleEvent(state.GetCancelEvent(), 0), 0u);
    EXPECT_EQ(state.GetResultCount(), 2u);
    SessionResults_t results;
    EXPECT_EQ(state.GetResults(results, false), 2u);
    EXPECT_EQ(state.GetResults(results, true), 2u);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results.back().GetEntry()->GetData()->GetName(), "two");
    EXPECT_EQ(state.GetResults(results, true), 0u);

    // Removal cancels the task for good and tells the handler once.
    EXPECT_FALSE(state.IsCanceled());
    EXPECT_TRUE(server.RemoveReceivedTask("R-1"));
    EXPECT_TRUE(state.IsCanceled());
    EXPECT_EQ(HandlerLog::Get().Of("canceled").size(), 1u);
    EXPECT_EQ(ywCore::WaitForSingleEvent(state.GetCancelEvent(), 0), 0u);
    EXPECT_FALSE(server.RemoveReceivedTask("r-1"));
    EXPECT_TRUE(state.IsCanceled());
}

TEST_F(TaskManagerCoreTest, StartAndStopFollowTheirFlags) {
    ywCore::CommandSchedulerDyn scheduler("TmScheduler", 1, 2, 10);
    {
        TestTaskManager manager(&clientQP, &scheduler);
        manager.Start(TaskManager::ssTasks);
        EXPECT_FALSE(clientQP.IsRunning());
        manager.Start(TaskManager::ssAll);
        EXPECT_TRUE(clientQP.IsRunning());
        EXPECT_TRUE(scheduler.GetThreadpool().IsStarted());

        // No time at all: the scheduler and the queue processor still get
        // their floor, and every task ends.
        const auto sendTask = manager.CreateSendTask(
            std::make_shared<KeepingCallback>(&manager, kServerId, kRecorderName));
        const auto receivedTask =
            manager.GetOrCreateReceivedTask(kServerId, "r-1", kRecorderName, true);
        manager.Stop(0, 7);
        EXPECT_FALSE(clientQP.IsRunning());
        EXPECT_FALSE(scheduler.GetThreadpool().IsStarted());
        EXPECT_TRUE(sendTask->GetData().IsTaskCompleted());
        EXPECT_TRUE(receivedTask->GetData().IsCanceled());
        TaskManager::DevicesTasks_t left;
        manager.GetSendTasks(left);
        EXPECT_TRUE(left.empty());
        manager.GetReceivedTasks(left);
        EXPECT_TRUE(left.empty());
        EXPECT_TRUE(AnyLogContains("timeout [0], flags [7]"));
    }
}

TEST_F(TaskManagerCoreTest, DestroyingATaskManagerTellsNobody) {
    std::shared_ptr<KeepingCallback> callback;
    SendTask_ptr_t sendTask;
    ReceivedTask_ptr_t receivedTask;
    {
        ClientQueueProcessorImpl processor("OtherQP");
        processor.AddCache(kServerId);
        TestTaskManager manager(&processor);
        callback = std::make_shared<KeepingCallback>(&manager, kServerId, kRecorderName);
        sendTask = manager.CreateSendTask(callback);
        receivedTask = manager.GetOrCreateReceivedTask(kServerId, "r-1", kRecorderName, true);
    }
    EXPECT_EQ(callback->removed.load(), 0);
    EXPECT_FALSE(sendTask->GetData().IsTaskCompleted());
    EXPECT_FALSE(receivedTask->GetData().IsCanceled());
    EXPECT_TRUE(HandlerLog::Get().Of("canceled").empty());
}

TEST_F(TaskManagerCoreTest, TheListenerLeavesTheQueueProcessorWithTheTaskManager) {
    ClientQueueProcessorImpl processor("OtherQP");
    QueueProcessor::Events_t sinks;
    {
        TestTaskManager manager(&processor);
        EXPECT_EQ(processor.GetEvents(sinks), 1u);
    }
    sinks.clear();
    EXPECT_EQ(processor.GetEvents(sinks), 0u);
}

TEST_F(TaskManagerCoreTest, ASendTaskScopeRemovesItsTaskOnExit) {
    clientQP.AddCache(kServerId);
    const auto callback = ClientCallback();
    utf_string taskId;
    {
        const SendTaskScope scope(callback);
        EXPECT_EQ(scope.GetTaskManager(), &client);
        taskId = scope.GetTaskId();
        EXPECT_EQ(client.GetSendTask(taskId), scope.GetTask());
        EXPECT_EQ(scope.GetTask()->GetData().GetCallback(), callback);
    }
    EXPECT_FALSE(client.GetSendTask(taskId));
    EXPECT_EQ(callback->removed.load(), 1);
    // The open task was canceled at the peer.
    const auto queued = TakeQueued(clientQP, kServerId);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(ContentOf(queued[0]).GetValue("tmTaskID"), taskId);

    const auto orphan = std::make_shared<SimpleCallbackBase>(nullptr, kServerId, "h");
    EXPECT_EQ(Failure([&] { SendTaskScope scope(orphan); }).GetErrorCode(), 1781u);
    TaskManager::DevicesTasks_t tasks;
    client.GetSendTasks(tasks);
    EXPECT_TRUE(tasks.empty());
}

TEST_F(TaskManagerCoreTest, EveryQueueProcessorEventReachesTheTaskManager) {
    serverQP.AddCache(kClientId);
    EXPECT_EQ(server.connectHooks.load(), 1);
    EXPECT_TRUE(AnyLogContains("Client with device ID [client-1] was connected"));
    SessionResults_t results{Received(MapData({}, "r"))};
    serverQP.OnReceiveComplete(kClientId, results);
    results.push_back(Received(MapData({}, "s")));
    serverQP.OnSendComplete(kClientId, results);
    EXPECT_EQ(server.receiveHooks.load(), 1);
    EXPECT_EQ(server.sendHooks.load(), 1);
    EXPECT_TRUE(serverQP.DisconnectClient(kClientId));
    EXPECT_EQ(server.disconnectHooks.load(), 1);

    // The processor's thread wakes the periodic check.
    client.CreateSendTask(ClientCallback());
    client.SetCleanupInterval(1e9);
    clientQP.SetThreadWaitTimeout(10);
    clientQP.Start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!AnyLogContains("tasks cleanup flag [0]") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(AnyLogContains("tasks cleanup flag [0]"));
    clientQP.Stop(1000);
}

// Its receive hook signals that it runs and blocks until released.
class BlockingTaskManager : public TestTaskManager {
public:
    BlockingTaskManager(QueueProcessor* processor, ywCore::event_handle_t entered,
                        ywCore::event_handle_t release)
        : TestTaskManager(processor),
          m_entered(std::move(entered)),
          m_release(std::move(release)) {}
    void OnReceiveComplete(QueueProcessor&, const utf_string&, const SessionResult_t&) override {
        neosmart::SetEvent(m_entered.get());
        ywCore::WaitForSingleEvent(m_release, 10000);
    }

private:
    const ywCore::event_handle_t m_entered;
    const ywCore::event_handle_t m_release;
};

TEST_F(TaskManagerCoreTest, DestructionWaitsForAnEventInProgress) {
    ClientQueueProcessorImpl processor("OtherQP");
    ywCore::manualresetevent entered(false);
    ywCore::manualresetevent release(false);
    ywCore::manualresetevent destroyed(false);
    auto manager =
        std::make_unique<BlockingTaskManager>(&processor, entered.GetHandle(), release.GetHandle());
    std::thread delivering([&] {
        SessionResults_t results{Received(MapData({}, "x"))};
        processor.OnReceiveComplete(kServerId, results);
    });
    ASSERT_EQ(ywCore::WaitForSingleEvent(entered.GetHandle(), 10000), 0u);
    std::thread destroying([&] {
        manager.reset();
        destroyed.set();
    });
    // The destructor cannot finish while the hook runs.
    EXPECT_EQ(ywCore::WaitForSingleEvent(destroyed.GetHandle(), 50), WAIT_TIMEOUT);
    release.set();
    EXPECT_EQ(ywCore::WaitForSingleEvent(destroyed.GetHandle(), 10000), 0u);
    delivering.join();
    destroying.join();
    // Later events reach nobody.
    SessionResults_t results{Received(MapData({}, "y"))};
    EXPECT_EQ(processor.OnReceiveComplete(kServerId, results), 1u);
}

}  // namespace
