// Task operations that meet on one task from several threads, and send
// callbacks that fail.
#include <gtest/gtest.h>

#include <thread>

#include "taskmanager_test_support.h"

namespace {

using namespace rpctest;

// Keeps every result; on its first result runs the hook, which may end the
// same task from another thread while this one is still inside.
class HookedCallback : public KeepingCallback {
public:
    using KeepingCallback::KeepingCallback;
    bool OnReceived(SendTaskData& task, const utf_string& deviceId, const SessionResult_t& result,
                    bool completed) override {
        KeepingCallback::OnReceived(task, deviceId, result, completed);
        if (auto hook = std::move(onFirst)) {
            onFirst = nullptr;
            hook();
        }
        return false;
    }
    std::function<void()> onFirst;
};

using TaskRaceTest = TaskPairTest;

TEST_F(TaskRaceTest, ASendTaskEndedFromTwoThreadsAtOnceGetsOneCancelResult) {
    struct Case {
        const char* name;
        std::function<void(TaskManager&, const utf_string&)> first, second;
    };
    const Case cases[] = {
        {"cancel and cancel", [](TaskManager& m, const utf_string& id) { m.CancelSendTask(id); },
         [](TaskManager& m, const utf_string& id) { m.CancelSendTask(id); }},
        {"device and stop",
         [](TaskManager& m, const utf_string&) { m.CancelDeviceSendTasks(kServerId); },
         [](TaskManager& m, const utf_string&) { m.Stop(0, TaskManager::ssTasks); }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto callback = std::make_shared<HookedCallback>(&client, kServerId, kRecorderName);
        const SendTask_ptr_t task = client.CreateSendTask(callback);
        const utf_string taskId = task->GetData().GetTaskId();
        // The second ending runs, to its end, while the first is inside the
        // callback with the task's cancel result.
        callback->onFirst = [&] {
            std::thread other([&] { test.second(client, taskId); });
            other.join();
        };
        test.first(client, taskId);
        EXPECT_EQ(callback->received.load(), 1);
        EXPECT_EQ(callback->removed.load(), 1);
        SessionResults_t results;
        EXPECT_EQ(task->GetData().GetReceivedResults(results, true), 1u);
        EXPECT_FALSE(client.GetSendTask(taskId));
    }
}

// A send callback that fails on every result.
class ThrowingCallback : public KeepingCallback {
public:
    using KeepingCallback::KeepingCallback;
    bool OnReceived(SendTaskData& task, const utf_string& deviceId, const SessionResult_t& result,
                    bool completed) override {
        KeepingCallback::OnReceived(task, deviceId, result, completed);
        throw w32_exception("callback failed", 1781);
    }
};

TEST_F(TaskRaceTest, ACompletedResultEndsItsTaskAlsoWhenTheSendCallbackFails) {
    const auto callback = std::make_shared<ThrowingCallback>(&client, kServerId, kRecorderName);
    const SendTask_ptr_t task = client.CreateSendTask(callback);
    client.Send(task->GetData().GetTaskId(), MapData({{"k", "v"}}, "request"),
                TaskManager::rtCreate);
    // Whoever waits for the task's end is woken; the hook still runs.
    EXPECT_TRUE(ExchangeUntil([&] { return callback->received.load() == 1; }));
    EXPECT_TRUE(task->GetData().IsTaskCompleted());
    EXPECT_EQ(client.receiveHooks.load(), 1);
    EXPECT_TRUE(zvtest::AnyLogContains("callback failed"));
}

}  // namespace
