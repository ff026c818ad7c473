// The task manager's reactions to finished transfers: request data to its
// handler, made on demand, results back to their send task, errors to the
// device, and nothing of one device reaching another device's tasks.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "taskmanager_test_support.h"

namespace {

using namespace rpctest;
using zvtest::AnyLogContains;

class TaskDispatchTest : public TaskPairTest {
protected:
    // Request data for the task as the server receives it from the device.
    void Request(const utf_string& deviceId, const utf_string& taskId, const utf_string& handler,
                 const char* create = "1", std::int64_t code = 0) {
        CPropertyMap properties{{kTaskIdProperty, taskId}, {kTaskHandlerProperty, handler}};
        if (create) properties.Set(kTaskCreateProperty, create);
        server.OnReceiveCompleteImpl(serverQP, deviceId,
                                     Received(MapData({{"k", "v"}}, "request", properties), code));
    }
    // The error results the server queued for the device: their contents.
    std::vector<CPropertyMap> ErrorsTo(const utf_string& deviceId) {
        std::vector<CPropertyMap> errors;
        for (const auto& data : TakeQueued(serverQP, deviceId)) {
            const CPropertyMap& properties = data->GetProperties();
            EXPECT_EQ(properties.GetValue(kTaskDataErrorProperty), "1");
            EXPECT_EQ(properties.GetValue(kTaskCompletedProperty), "1");
            EXPECT_FALSE(properties.Has(kTaskHandlerProperty));
            errors.push_back(ContentOf(data));
        }
        return errors;
    }
};

constexpr const char* kReceiveContext =
    "void ywAsyncRpcCommon::TaskManager::OnReceiveCompleteImpl(ywAsyncRpcCommon::QueueProcessor&, "
    "const utf_string&, const ywAsyncRpcCommon::SessionResult_t&)";
constexpr const char* kLookupContext = "TaskManager::GetOrCreateReceivedTask()";

TEST_F(TaskDispatchTest, RequestDataThatMayNotCreateItsTaskIsAnsweredWithAnError) {
    for (const char* create : {static_cast<const char*>(nullptr), "0", "maybe"}) {
        SCOPED_TRACE(create ? create : "absent");
        Request(kClientId, "t-1", kRecorderName, create);
        const auto errors = ErrorsTo(kClientId);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].GetValue(kTaskErrorCodeKey), "22");
        EXPECT_EQ(errors[0].GetValue(kTaskErrorContextKey), kLookupContext);
        EXPECT_EQ(errors[0].GetValue(kTaskErrorKey),
                  "Error: Task ID [t-1], device ID [client-1], task handler [Recorder], task does "
                  "not exist but task creation is not allowed.");
        EXPECT_FALSE(server.GetReceivedTask("t-1"));
    }
    EXPECT_TRUE(HandlerLog::Get().Of("made").empty());
    EXPECT_EQ(server.receiveHooks.load(), 3);
}

TEST_F(TaskDispatchTest, UnregisteredHandlerIsAnsweredAndItsTaskIdRemoved) {
    // "Ping_tm_" in another case is not registered.
    Request(kClientId, "t-1", "ping_tm_");
    const auto errors = ErrorsTo(kClientId);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].GetValue(kTaskErrorCodeKey), "22");
    EXPECT_EQ(errors[0].GetValue(kTaskErrorContextKey), kReceiveContext);
    EXPECT_EQ(errors[0].GetValue(kTaskErrorKey),
              "Error: Task ID [t-1], device ID [client-1], handler [ping_tm_] was not registered!");

    // A task of the device under that ID is removed.
    server.GetOrCreateReceivedTask(kClientId, "t-2", kRecorderName, true);
    Request(kClientId, "t-2", "Unknown");
    EXPECT_EQ(ErrorsTo(kClientId).size(), 1u);
    EXPECT_FALSE(server.GetReceivedTask("t-2"));
    EXPECT_EQ(HandlerLog::Get().Of("canceled").size(), 1u);
}

TEST_F(TaskDispatchTest, RequestDataGoesToTheTaskItCreatedAndThenToTheSameTask) {
    HandlerLog::Get().mode = HandlerMode::Keep;
    Request(kClientId, "t-1", kRecorderName, "true");
    Request(kClientId, "T-1", kRecorderName, nullptr);
    const auto task = server.GetReceivedTask("t-1");
    ASSERT_TRUE(task);
    EXPECT_EQ(task->GetData().GetResultCount(), 2u);
    EXPECT_EQ(HandlerLog::Get().Of("made").size(), 1u);
    EXPECT_EQ(HandlerLog::Get().Of("created").size(), 1u);
    EXPECT_EQ(HandlerLog::Get().Of("received").size(), 2u);
    EXPECT_TRUE(TakeQueued(serverQP, kClientId).empty());
    EXPECT_TRUE(
        AnyLogContains("task with ID [t-1] was created, device ID [client-1], task "
                       "handler [Recorder], resut [1]"));
    EXPECT_TRUE(AnyLogContains("task with ID [T-1] was retrieved"));
}

TEST_F(TaskDispatchTest, AHandlerNameDifferingOnlyInCaseReachesTheStoredTask) {
    HandlerLog::Get().mode = HandlerMode::Keep;
    const auto task = server.GetOrCreateReceivedTask(kClientId, "t-1", kRecorderName, true);
    Request(kClientId, "t-1", "RECORDER", nullptr);
    EXPECT_TRUE(TakeQueued(serverQP, kClientId).empty());
    EXPECT_EQ(task->GetData().GetResultCount(), 1u);
    EXPECT_EQ(server.GetReceivedTask("t-1"), task);
    // Without a stored task the name is unknown.
    Request(kClientId, "t-2", "RECORDER");
    EXPECT_EQ(ErrorsTo(kClientId).size(), 1u);
}

TEST_F(TaskDispatchTest, ADifferentHandlerNameIsAnsweredButStillDelivered) {
    HandlerLog::Get().mode = HandlerMode::Keep;
    const auto task = server.GetOrCreateReceivedTask(kClientId, "t-1", kRecorderName, true);
    Request(kClientId, "t-1", "Ping_tm_", nullptr);
    const auto errors = ErrorsTo(kClientId);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].GetValue(kTaskErrorKey),
              "Error: Task ID [t-1], device ID [client-1], retrieved task handler [Recorder] does "
              "not match received task handler [Ping_tm_]");
    EXPECT_EQ(task->GetData().GetResultCount(), 1u);
}

TEST_F(TaskDispatchTest, AnotherDeviceNeverReachesOrRemovesADevicesTasks) {
    HandlerLog::Get().mode = HandlerMode::Keep;
    const auto received = server.GetOrCreateReceivedTask(kClientId, "t-1", kRecorderName, true);
    const auto callback = std::make_shared<KeepingCallback>(&server, kClientId, kRecorderName);
    const auto sent = server.CreateSendTask(callback);
    const utf_string sentId = sent->GetData().GetTaskId();

    // Request data, an unregistered handler and a completed result, each
    // under the first device's task IDs.
    Request(kOtherClientId, "t-1", kRecorderName);
    Request(kOtherClientId, "T-1", "Unknown");
    server.OnReceiveCompleteImpl(
        serverQP, kOtherClientId,
        Received(
            MapData({}, "result", {{kTaskIdProperty, sentId}, {kTaskCompletedProperty, "1"}})));

    // The errors go to the second device; the device-mismatch one names it.
    std::set<std::string> messages;
    for (const auto& error : ErrorsTo(kOtherClientId))
        messages.insert(error.GetValue(kTaskErrorKey));
    EXPECT_EQ(messages,
              (std::set<std::string>{
                  "Error: Task ID [t-1], task handler [Recorder], retrieved device ID [client-1] "
                  "does not match received device ID [client-2]",
                  "Error: Task ID [T-1], device ID [client-2], handler [Unknown] was not "
                  "registered!"}));
    EXPECT_TRUE(AnyLogContains("taskID [" + sentId +
                               "], deviceID [client-2] does not match send task device ID "
                               "[client-1], result dropped"));

    // Nothing reached or ended the first device's tasks.
    EXPECT_EQ(server.GetReceivedTask("t-1"), received);
    EXPECT_EQ(received->GetData().GetResultCount(), 0u);
    EXPECT_FALSE(received->GetData().IsCanceled());
    EXPECT_TRUE(HandlerLog::Get().Of("received").empty());
    EXPECT_EQ(callback->received.load(), 0);
    EXPECT_FALSE(sent->GetData().IsTaskCompleted());
    EXPECT_EQ(sent->GetData().GetReceivedCount(), 0u);

    // The completed error results leaving for the second device end no task
    // of the first when their sending completes.
    for (int i = 0; i < 2; ++i) {
        const auto error = server.BuildTaskError(kOtherClientId, "c", "m", 22, "");
        TaskManager::AddResultProperties(error, "t-1", true);
        server.OnSendCompleteImpl(
            serverQP, kOtherClientId,
            SessionResult_t(std::make_shared<SessionEntry_t>(error, ""), kSessionSent, 0, ""));
    }
    EXPECT_EQ(server.GetReceivedTask("t-1"), received);
    EXPECT_TRUE(HandlerLog::Get().Of("sent").empty());
    EXPECT_TRUE(HandlerLog::Get().Of("canceled").empty());
}

TEST_F(TaskDispatchTest, ATaskStoredMeanwhileIsTheOneThatGetsTheData) {
    // Another thread stores the same task ID between the lookup and the
    // addition: the factory plays that thread.
    HandlerLog::Get().mode = HandlerMode::Keep;
    HandlerLog::Get().onMake = [](TaskManager* manager, const utf_string& deviceId,
                                  const utf_string& taskId) {
        manager->GetOrCreateReceivedTask(deviceId, taskId, kRecorderName, true);
    };
    Request(kClientId, "t-1", kRecorderName);
    const auto made = HandlerLog::Get().Of("made");
    ASSERT_EQ(made.size(), 2u);
    const auto stored = server.GetReceivedTask("t-1");
    ASSERT_TRUE(stored);
    // The handler made last (inside the first factory call) is the stored
    // one; it alone was told of its creation and got the data.
    const void* storedHandler = stored->GetData().GetCallback().get();
    EXPECT_EQ(made[1].handler, storedHandler);
    ASSERT_EQ(HandlerLog::Get().Of("created").size(), 1u);
    EXPECT_EQ(HandlerLog::Get().Of("created")[0].handler, storedHandler);
    ASSERT_EQ(HandlerLog::Get().Of("received").size(), 1u);
    EXPECT_EQ(HandlerLog::Get().Of("received")[0].handler, storedHandler);
    EXPECT_EQ(stored->GetData().GetResultCount(), 1u);
    EXPECT_TRUE(AnyLogContains("resut [0]"));

    // The same race with a task of another device: no data is delivered.
    HandlerLog::Get().onMake = [](TaskManager* manager, const utf_string&,
                                  const utf_string& taskId) {
        manager->GetOrCreateReceivedTask(kOtherClientId, taskId, kRecorderName, true);
    };
    Request(kClientId, "t-2", kRecorderName);
    EXPECT_EQ(server.GetReceivedTask("t-2")->GetData().GetDeviceId(), kOtherClientId);
    EXPECT_EQ(server.GetReceivedTask("t-2")->GetData().GetResultCount(), 0u);
    EXPECT_EQ(ErrorsTo(kClientId).size(), 1u);
}

TEST_F(TaskDispatchTest, AHandlerFailureIsAnsweredWithTheGuardsCode) {
    HandlerLog::Get().mode = HandlerMode::Throw;
    Request(kClientId, "t-1", kRecorderName);
    const auto errors = ErrorsTo(kClientId);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].GetValue(kTaskErrorCodeKey), "1234");
    EXPECT_EQ(errors[0].GetValue(kTaskErrorContextKey), kReceiveContext);
    EXPECT_NE(errors[0].GetValue(kTaskErrorKey).find("handler failed"), std::string::npos);
    EXPECT_EQ(server.receiveHooks.load(), 1);
}

TEST_F(TaskDispatchTest, DataWithoutTaskIdReachesAFreshHandlerOnce) {
    HandlerLog::Get().mode = HandlerMode::Keep;
    for (int i = 0; i < 2; ++i) {
        server.OnReceiveCompleteImpl(
            serverQP, kClientId,
            Received(MapData({}, "note", {{kTaskHandlerProperty, kRecorderName}})));
    }
    const auto received = HandlerLog::Get().Of("received");
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(HandlerLog::Get().Of("made").size(), 2u);
    EXPECT_EQ(received[0].taskId, "");
    EXPECT_TRUE(HandlerLog::Get().Of("created").empty());
    TaskManager::DevicesTasks_t tasks;
    server.GetReceivedTasks(tasks);
    EXPECT_TRUE(tasks.empty());

    server.OnReceiveCompleteImpl(serverQP, kClientId,
                                 Received(MapData({}, "note", {{kTaskHandlerProperty, "Nobody"}})));
    EXPECT_TRUE(
        AnyLogContains("ignoring no taskID, deviceID [client-1], handler [Nobody]. "
                       "Result Data: "));
    EXPECT_TRUE(TakeQueued(serverQP, kClientId).empty());
}

TEST_F(TaskDispatchTest, InvalidResultsAreLoggedAndTheHooksStillRun) {
    const SessionResult_t noEntry(nullptr, kSessionReceived, 0, "");
    const SessionResult_t noData(std::make_shared<SessionEntry_t>(nullptr, ""), kSessionSent, 0,
                                 "");
    server.OnReceiveCompleteImpl(serverQP, kClientId, noEntry);
    server.OnSendCompleteImpl(serverQP, kClientId, noData);
    EXPECT_EQ(zvtest::LinesContaining("device ID [client-1] result contain invalid session or "
                                      "data: ")
                  .size(),
              2u);
    EXPECT_EQ(server.receiveHooks.load(), 1);
    EXPECT_EQ(server.sendHooks.load(), 1);
}

TEST_F(TaskDispatchTest, ResultsOfUnknownSendTasksAreLoggedByTheirCompletedFlag) {
    for (const char* completed : {"1", "0"}) {
        server.OnReceiveCompleteImpl(
            serverQP, kClientId,
            Received(MapData({}, "r",
                             {{kTaskIdProperty, "gone"}, {kTaskCompletedProperty, completed}})));
    }
    const auto lines = zvtest::LinesContaining("taskID [gone] was not found, deviceID [client-1]");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, ywCore::logger::verbose);
    EXPECT_NE(lines[0].text.find("taskCompleted [1]"), std::string::npos);
    EXPECT_EQ(lines[1].level, ywCore::logger::info);
}

TEST_F(TaskDispatchTest, SendOutcomesMoveTheSendStatusAndFailedResultsAreStillRouted) {
    const auto callback = std::make_shared<KeepingCallback>(&server, kClientId, kRecorderName);
    const auto task = server.CreateSendTask(callback);
    const utf_string taskId = task->GetData().GetTaskId();
    const utf_string ok = server.Send(taskId, MapData({}, "a"), TaskManager::rtCreate);
    const utf_string bad = server.Send(taskId, MapData({}, "b"), TaskManager::rtCreate);
    SessionResults_t queued;
    serverQP.RemoveAllSendSessions(kClientId, queued, kSessionSent, 0, "");
    ASSERT_EQ(queued.size(), 2u);
    server.OnSendCompleteImpl(serverQP, kClientId, Named(queued, "a"));
    server.OnSendCompleteImpl(serverQP, kClientId,
                              SessionResult_t(Named(queued, "b").GetEntry(), kSessionError, 7, ""));
    SendTaskData::PendingFiles_t pending;
    task->GetData().GetPendingFiles(pending, false);
    EXPECT_EQ(pending.at(ok), SendTaskData::Submitted);
    EXPECT_EQ(pending.at(bad), SendTaskData::Failed);
    EXPECT_EQ(callback->sent.load(), 2);
    EXPECT_EQ(callback->lastSentCode.load(), 7);

    // A result whose transfer failed still reaches its task.
    server.OnReceiveCompleteImpl(
        serverQP, kClientId,
        Received(
            MapData({}, "r", {{kTaskIdProperty, Upper(taskId)}, {kTaskCompletedProperty, "yes"}}),
            3));
    EXPECT_EQ(callback->received.load(), 1);
    EXPECT_TRUE(task->GetData().IsTaskCompleted());

    server.OnSendCompleteImpl(serverQP, kClientId,
                              Received(MapData({}, "x", {{kTaskHandlerProperty, "h"}})));
    EXPECT_TRUE(
        AnyLogContains("ignoring no taskID, deviceID [client-1], handler [h]. Sent Data: "));
}

TEST_F(TaskDispatchTest, ACompletedResultThatWentOutEndsItsReceivedTask) {
    HandlerLog::Get().mode = HandlerMode::Keep;
    const auto task = server.GetOrCreateReceivedTask(kClientId, "t-1", kRecorderName, true);
    server.SendTaskResultProperties(kClientId, "t-1", {{"p", "1"}}, false, "partial",
                                    CPropertyMap());
    server.SendTaskError(kClientId, "t-1", "c", "m", 5, true, "last");
    SessionResults_t queued;
    serverQP.RemoveAllSendSessions(kClientId, queued, kSessionSent, 0, "");
    ASSERT_EQ(queued.size(), 2u);
    server.OnSendCompleteImpl(serverQP, kClientId, Named(queued, "partial"));
    EXPECT_FALSE(task->GetData().IsCanceled());
    const SessionResult_t last = Named(queued, "last");
    server.OnSendCompleteImpl(serverQP, kClientId,
                              SessionResult_t(last.GetEntry(), kSessionError, 9, ""));
    EXPECT_TRUE(task->GetData().IsCanceled());
    EXPECT_FALSE(server.GetReceivedTask("t-1"));
    const auto sent = HandlerLog::Get().Of("sent");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].code, 9);
    // Again, when the task is already gone: only logged.
    zvtest::ClearLog();
    server.OnSendCompleteImpl(serverQP, kClientId, last);
    EXPECT_TRUE(AnyLogContains("task ID [t-1] was not found."));
    EXPECT_EQ(HandlerLog::Get().Of("canceled").size(), 1u);
}

TEST_F(TaskDispatchTest, RequestsForOneNewTaskFromManyThreadsMeetInOneTask) {
    HandlerLog::Get().mode = HandlerMode::Keep;
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        const utf_string taskId = "t-" + std::to_string(round);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&] { Request(kClientId, taskId, kRecorderName); });
        }
        for (auto& thread : threads) thread.join();
        const auto task = server.GetReceivedTask(taskId);
        ASSERT_TRUE(task);
        EXPECT_EQ(task->GetData().GetResultCount(), static_cast<std::size_t>(kThreads));
    }
    // One creation per task, every data object delivered, no error.
    EXPECT_EQ(HandlerLog::Get().Of("created").size(), static_cast<std::size_t>(kRounds));
    EXPECT_EQ(HandlerLog::Get().Of("received").size(),
              static_cast<std::size_t>(kRounds * kThreads));
    EXPECT_TRUE(TakeQueued(serverQP, kClientId).empty());
}

}  // namespace
