// Scheduled send tasks on a real command scheduler: answered by the peer, out
// of time, and ended by the task manager's stop.
#include <gtest/gtest.h>

#include "AsyncRpcCommon/tasks/AsyncSendTask.h"
#include "core/threading/CommandScheduler.h"
#include "sendtasks_test_support.h"
#include "wait_until.h"

namespace {

using namespace rpctest;
using zvtest::AnyLogContains;

constexpr DWORD kDeadlineMs = 10000;

class AsyncSendTaskSchedulerTest : public TaskPairTest {
protected:
    void SetUp() override {
        TaskPairTest::SetUp();
        scheduler = std::make_unique<ywCore::CommandSchedulerDyn>("AsyncTasks", 1, 2, 16);
        scheduler->Start();
    }
    void TearDown() override {
        // Pending runs hold their tasks, whose send tasks belong to the task
        // managers: the scheduler goes first.
        scheduler.reset();
        TaskPairTest::TearDown();
    }

    std::shared_ptr<TestAsyncTask> MakeTask(TaskManager& manager, DWORD totalMs) {
        callback = std::make_shared<AsyncCallbackBase>(&manager, kServerId, kRecorderName);
        auto task = std::make_shared<TestAsyncTask>(callback, INFINITE, INFINITE, totalMs);
        task->AddFile(MapData({{"k", "v"}}, "request"));
        return task;
    }
    // Hands the task to the scheduler's pool and waits until its first run
    // has ended.
    void Start(const std::shared_ptr<TestAsyncTask>& task) {
        const auto ran = task->GetCompletionEvent();
        scheduler->GetThreadpool().submitwork(task);
        ASSERT_EQ(ywCore::WaitForSingleEvent(ran, kDeadlineMs), 0u);
    }
    static bool WaitFinished(const std::shared_ptr<TestAsyncTask>& task) {
        return ywCore::WaitForSingleEvent(task->GetDeferredCompletionEvent(), kDeadlineMs) == 0;
    }

    std::unique_ptr<ywCore::CommandSchedulerDyn> scheduler;
    std::shared_ptr<AsyncCallbackBase> callback;
};

TEST_F(AsyncSendTaskSchedulerTest, PeerAnswerEndsTheTaskOnceWithStatusOne) {
    clientQP.AddCache(kServerId);
    auto task = MakeTask(client, 30000);
    Start(task);
    ASSERT_TRUE(ExchangeUntil([&] { return IsSet(callback->GetTaskCompletedEvent()); }));
    ASSERT_TRUE(WaitFinished(task));
    EXPECT_EQ(task->Completions(), std::vector<std::int64_t>{1});
    EXPECT_EQ(task->GetSendStatus(), 1);
    EXPECT_EQ(task->GetErrorCode(), 0u);
    EXPECT_EQ(scheduler->GetCount(), 0u);
}

TEST_F(AsyncSendTaskSchedulerTest, UnansweredTaskEndsAtItsTimeLimit) {
    clientQP.AddCache(kServerId);
    HandlerLog::Get().mode = HandlerMode::Keep;
    auto task = MakeTask(client, 100);
    Start(task);
    Exchanges(2);
    ASSERT_TRUE(WaitFinished(task));
    EXPECT_EQ(task->Completions(), std::vector<std::int64_t>{0});
    // The run writes this line after it has finished the task.
    EXPECT_TRUE(zvtest::WaitUntil([] {
        return AnyLogContains(
            "], terminated due to time limit, completed with send status flag [0], elapsed [");
    }));
    // The peer still holds the task until told to cancel it.
    EXPECT_EQ(HandlerLog::Get().Of("received").size(), 1u);
}

TEST_F(AsyncSendTaskSchedulerTest, StopOfTheTaskManagerEndsAPendingTaskOnce) {
    ClientQueueProcessorImpl processor("StopQP");
    TestTaskManager manager(&processor, scheduler.get());
    processor.AddCache(kServerId);
    auto task = MakeTask(manager, INFINITE);
    Start(task);
    EXPECT_EQ(scheduler->GetCount(), 1u);

    // The scheduler stops first; the cancelled send task must still end
    // its scheduled task.
    manager.Stop(1000, TaskManager::ssAll);
    ASSERT_TRUE(IsSet(task->GetDeferredCompletionEvent()));
    EXPECT_EQ(task->Completions(), std::vector<std::int64_t>{0});
    EXPECT_TRUE(AnyLogContains(", terminated, stop was requested, send status flag [0]"));
    TaskManager::DevicesTasks_t tasks;
    manager.GetSendTasks(tasks);
    EXPECT_TRUE(tasks.empty());
    scheduler.reset();
    EXPECT_EQ(task->Completions(), std::vector<std::int64_t>{0});
}

// Owners build the scheduler first and destroy it last. The run that the
// stopped scheduler still holds keeps its finished task, and with it the send
// task's holder, past the task manager: dropping them must not call into the
// task manager that has gone.
TEST_F(AsyncSendTaskSchedulerTest, RunLeftInTheSchedulerOutlivesItsTaskManager) {
    std::weak_ptr<TestAsyncTask> left;
    {
        ClientQueueProcessorImpl processor("GoneQP");
        TestTaskManager manager(&processor, scheduler.get());
        processor.AddCache(kServerId);
        auto task = MakeTask(manager, INFINITE);
        Start(task);
        manager.Stop(1000, TaskManager::ssAll);
        ASSERT_TRUE(IsSet(task->GetDeferredCompletionEvent()));
        ASSERT_EQ(scheduler->GetCount(), 1u);
        left = task;
    }
    ASSERT_FALSE(left.expired());
    scheduler.reset();
    EXPECT_TRUE(left.expired());
}

}  // namespace
