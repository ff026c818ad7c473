// Scheduled send tasks, one run at a time: the test holds the pool and the
// scheduler and runs each step itself, so every path of a run and every way
// a task finishes is reached in a fixed order.
#include <gtest/gtest.h>

#include <thread>

#include "AsyncRpcCommon/tasks/AsyncSendTask.h"
#include "sendtasks_test_support.h"

namespace {

using namespace rpctest;
using zvtest::AnyLogContains;

class AsyncSendTaskRunsTest : public TaskPairTest {
protected:
    std::shared_ptr<TestAsyncTask> MakeTask(DWORD totalMs = 60000, std::size_t files = 1) {
        callback = std::make_shared<AsyncCallbackBase>(&client, kServerId, kRecorderName);
        auto task = std::make_shared<TestAsyncTask>(callback, INFINITE, INFINITE, totalMs);
        for (std::size_t i = 0; i < files; ++i) {
            data.push_back(MapData({{"n", std::to_string(i)}}, "part" + std::to_string(i)));
            task->AddFile(data.back());
        }
        return task;
    }
    // Hands the task to the pool and runs its first step.
    void FirstRun(const std::shared_ptr<TestAsyncTask>& task) {
        scheduler.pool.submitwork(task);
        scheduler.pool.RunNext();
    }
    // The peer answers the task with its final result.
    void PeerCompletes(const std::shared_ptr<TestAsyncTask>& task) {
        HandlerLog::Get().mode = HandlerMode::Answer;
        ASSERT_TRUE(ExchangeUntil([&] { return IsSet(callback->GetTaskCompletedEvent()); }));
        EXPECT_FALSE(task->GetTaskId().empty());
    }
    bool Finished(const std::shared_ptr<TestAsyncTask>& task) {
        return IsSet(task->GetDeferredCompletionEvent());
    }

    RecordingScheduler scheduler;
    std::shared_ptr<AsyncCallbackBase> callback;
    std::vector<IDataExchange_ptr_t> data;
};

TEST_F(AsyncSendTaskRunsTest, PeerAnswerFinishesTheTaskOnceWithStatusOne) {
    clientQP.AddCache(kServerId);
    auto task = MakeTask(10000, 2);
    const auto completion = task->GetDeferredCompletionEvent();
    FirstRun(task);
    EXPECT_EQ(task->starts.load(), 1);
    ASSERT_EQ(scheduler.added.size(), 1u);
    EXPECT_DOUBLE_EQ(scheduler.added[0], 10.0);
    EXPECT_EQ(task->GetSchedulerId(), "command-1");
    const utf_string taskId = task->GetTaskId();
    EXPECT_EQ(task->ToString(), "deviceID [server-1], task [" + taskId + "]");
    EXPECT_EQ(data[0]->GetProperties().GetValue(kTaskCreateProperty), "1");
    EXPECT_EQ(data[1]->GetProperties().GetValue(kTaskCreateProperty), "0");
    EXPECT_FALSE(data[0]->GetProperties().Has("AllSent"));
    EXPECT_EQ(data[1]->GetProperties().GetValue("AllSent"), "1");
    EXPECT_FALSE(IsSet(completion));

    PeerCompletes(task);
    // The answer moved the pending run to now.
    ASSERT_EQ(scheduler.rescheduled.size(), 1u);
    EXPECT_DOUBLE_EQ(scheduler.rescheduled[0], 0.0);
    ASSERT_TRUE(scheduler.RunDue("command-1"));
    EXPECT_EQ(task->Completions(), std::vector<std::int64_t>{1});
    EXPECT_TRUE(IsSet(completion));
    EXPECT_TRUE(AnyLogContains("deviceID [server-1], task [" + taskId +
                               "], completed, received results [1], send status flag [1], "
                               "elapsed ["));
    EXPECT_EQ(task->GetTaskErrorText(), "");

    // A stray run, a late wake-up and the task manager's stop change nothing.
    scheduler.pool.submitwork(task);
    scheduler.pool.RunNext();
    EXPECT_FALSE(task->RescheduleDelay(anReceived, 0, true));
    EXPECT_TRUE(client.GetSendTask(taskId));
    client.Stop(100, TaskManager::ssTasks);
    EXPECT_EQ(task->Completions(), std::vector<std::int64_t>{1});
    EXPECT_TRUE(IsSet(completion));
    EXPECT_FALSE(client.GetSendTask(taskId));
    const std::weak_ptr<TestAsyncTask> weak = task;
    task.reset();
    EXPECT_TRUE(weak.expired());
}

TEST_F(AsyncSendTaskRunsTest, DestroyingTheTaskRemovesItsSendTask) {
    clientQP.AddCache(kServerId);
    HandlerLog::Get().mode = HandlerMode::Keep;
    auto task = MakeTask();
    FirstRun(task);
    const utf_string taskId = task->GetTaskId();
    ASSERT_TRUE(scheduler.Remove(task->GetSchedulerId()));
    EXPECT_TRUE(client.GetSendTask(taskId));
    TakeQueued(clientQP, kServerId);
    task.reset();
    EXPECT_FALSE(client.GetSendTask(taskId));
    // The peer is told to cancel the task that never completed.
    const auto queued = TakeQueued(clientQP, kServerId);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(ContentOf(queued[0]).GetValue(kCommandTaskIdKey), taskId);
}

TEST_F(AsyncSendTaskRunsTest, LaterRunsRescheduleForTheTimeLeftThenEndAtTheLimit) {
    clientQP.AddCache(kServerId);
    HandlerLog::Get().mode = HandlerMode::Keep;
    auto waiting = MakeTask(60000);
    FirstRun(waiting);
    ASSERT_TRUE(scheduler.RunDue("command-1"));
    ASSERT_EQ(scheduler.added.size(), 2u);
    EXPECT_GT(scheduler.added[1], 50.0);
    EXPECT_LE(scheduler.added[1], 60.0);
    EXPECT_TRUE(waiting->Completions().empty());
    EXPECT_TRUE(AnyLogContains(", rescheduled with delay ["));

    auto late = MakeTask(1);
    FirstRun(late);
    ywCore::manualresetevent never(false);
    ywCore::WaitForSingleEvent(never.GetHandle(), 5);
    ASSERT_TRUE(scheduler.RunDue(late->GetSchedulerId()));
    EXPECT_EQ(late->Completions(), std::vector<std::int64_t>{0});
    EXPECT_TRUE(Finished(late));
    EXPECT_TRUE(AnyLogContains(
        "], terminated due to time limit, completed with send status flag [0], elapsed ["));
}

TEST_F(AsyncSendTaskRunsTest, PeerNotConnectedAtStartEndsTheTaskWithoutASendTask) {
    auto task = MakeTask();
    FirstRun(task);
    EXPECT_EQ(task->Completions(), std::vector<std::int64_t>{0});
    EXPECT_TRUE(Finished(task));
    EXPECT_TRUE(
        AnyLogContains("deviceID [server-1], terminated, not connected at start, is connected [0], "
                       "ignoreNotConnected [0], send status flag [0]"));
    TaskManager::DevicesTasks_t tasks;
    client.GetSendTasks(tasks);
    EXPECT_TRUE(tasks.empty());
    EXPECT_TRUE(TakeQueued(clientQP, kServerId).empty());
    EXPECT_TRUE(scheduler.added.empty());
    EXPECT_EQ(task->ToString(), "deviceID [server-1]");
    EXPECT_EQ(task->AddFile(MapData({})), 2u);
    EXPECT_EQ(task->AddFile(nullptr), 2u);

    // Told to ignore the connection, it sends anyway.
    auto eager = MakeTask();
    eager->SetIgnoreNotConnected(true);
    FirstRun(eager);
    EXPECT_TRUE(eager->Completions().empty());
    EXPECT_EQ(TakeQueued(clientQP, kServerId).size(), 1u);
    EXPECT_EQ(scheduler.GetCount(), 1u);
}

TEST_F(AsyncSendTaskRunsTest, DelayIsTheTotalOrTheSumOfTheWaitsThatHaveLimits) {
    struct Case {
        DWORD completed, sent, total, expected;
    };
    const Case cases[] = {
        {INFINITE, INFINITE, 5000, 5000}, {INFINITE, INFINITE, INFINITE, INFINITE},
        {INFINITE, 1000, INFINITE, 1000}, {2000, INFINITE, INFINITE, 2000},
        {2000, 1000, INFINITE, 3000},     {2000, 1000, 7000, 7000},
    };
    const auto async = std::make_shared<AsyncCallbackBase>(&client, kServerId, kRecorderName);
    for (const auto& c : cases) {
        const TestAsyncTask task(async, c.completed, c.sent, c.total);
        EXPECT_EQ(task.GetDelay_ms(), c.expected) << c.completed << " " << c.sent << " " << c.total;
    }
    EXPECT_TRUE(AnyLogContains("deviceID [server-1], returns [4294967295]"));
}

TEST_F(AsyncSendTaskRunsTest, RescheduleDelayMovesThePendingRunAtMostAnHourAhead) {
    clientQP.AddCache(kServerId);
    HandlerLog::Get().mode = HandlerMode::Keep;
    auto task = MakeTask(INFINITE);
    FirstRun(task);
    // No bound on the run the task schedules itself.
    ASSERT_EQ(scheduler.added.size(), 1u);
    EXPECT_DOUBLE_EQ(scheduler.added[0], 4294967.295);

    EXPECT_TRUE(task->RescheduleDelay(anReceived, 100000000, false));
    EXPECT_TRUE(task->RescheduleDelay(anSent, 0, false));
    EXPECT_EQ(scheduler.rescheduled, (std::vector<double>{3600.0, 0.0}));
    EXPECT_TRUE(
        AnyLogContains(", scheduler id [command-1], delay [3600000] ms, completed [0], "
                       "notify flag [4], result [1]"));
    EXPECT_TRUE(task->Completions().empty());

    // With no run pending the task is finished at once.
    ASSERT_TRUE(scheduler.TakeDue("command-1"));
    EXPECT_FALSE(task->RescheduleDelay(anReceived, 0, false));
    EXPECT_EQ(task->Completions(), std::vector<std::int64_t>{0});
    EXPECT_TRUE(Finished(task));
    // The run the scheduler had already taken ends at once.
    scheduler.pool.RunNext();
    EXPECT_EQ(task->Completions(), std::vector<std::int64_t>{0});
    EXPECT_EQ(scheduler.added.size(), 1u);
}

TEST_F(AsyncSendTaskRunsTest, NotifyMaskDecidesWhichCallbackEventsBringTheRunForward) {
    clientQP.AddCache(kServerId);
    HandlerLog::Get().mode = HandlerMode::Keep;
    struct Case {
        AsyncNotify_t mask;
        bool sent;  // OnSent, else OnReceived
        bool completed;
        bool wakes;
    };
    const Case cases[] = {
        {anNone, true, false, false},     {anSent, true, false, true},
        {anReceived, true, false, false}, {anNone, false, false, false},
        {anSent, false, false, false},    {anReceived, false, false, true},
        {anNone, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mask) + (c.sent ? " sent" : " received") +
                     (c.completed ? " completed" : ""));
        auto task = MakeTask();
        task->SetNotifyMask(c.mask);
        FirstRun(task);
        const SendTask_ptr_t sendTask = client.GetSendTask(task->GetTaskId());
        ASSERT_TRUE(sendTask);
        const std::size_t before = scheduler.rescheduled.size();
        const SessionResult_t result = Received(MapData({}, "r"));
        if (c.sent) {
            EXPECT_TRUE(callback->OnSent(sendTask->GetData(), kServerId, result));
        } else {
            EXPECT_FALSE(callback->OnReceived(sendTask->GetData(), kServerId, result, c.completed));
        }
        EXPECT_EQ(scheduler.rescheduled.size() - before, c.wakes ? 1u : 0u);
        EXPECT_TRUE(task->Completions().empty());
    }

    // A callback whose task is gone only does its base handling.
    auto task = MakeTask();
    FirstRun(task);
    const SendTask_ptr_t sendTask = client.GetSendTask(task->GetTaskId());
    ASSERT_TRUE(scheduler.Remove(task->GetSchedulerId()));
    task.reset();
    EXPECT_FALSE(callback->GetTask());
    const std::size_t before = scheduler.rescheduled.size();
    EXPECT_FALSE(callback->OnReceived(sendTask->GetData(), kServerId, Received(MapData({})), true));
    EXPECT_EQ(scheduler.rescheduled.size(), before);
}

TEST_F(AsyncSendTaskRunsTest, FailuresOfTheFirstRunFinishTheTask) {
    clientQP.AddCache(kServerId);
    // A callback that is no AsyncCallbackBase: nothing is sent.
    auto plain = std::make_shared<TestAsyncTask>(
        std::make_shared<SimpleCallbackBase>(&client, kServerId, kRecorderName), INFINITE, INFINITE,
        1000);
    plain->AddFile(MapData({}));
    scheduler.pool.submitwork(plain);
    EXPECT_THROW(scheduler.pool.RunNext(), std::bad_cast);
    EXPECT_EQ(plain->starts.load(), 1);
    EXPECT_EQ(plain->Completions(), std::vector<std::int64_t>{0});
    EXPECT_TRUE(TakeQueued(clientQP, kServerId).empty());

    // A callback without a task manager.
    auto orphan = std::make_shared<TestAsyncTask>(
        std::make_shared<AsyncCallbackBase>(nullptr, kServerId, kRecorderName), INFINITE, INFINITE,
        1000);
    scheduler.pool.submitwork(orphan);
    try {
        scheduler.pool.RunNext();
        ADD_FAILURE() << "no exception";
    } catch (const w32_exception& e) {
        EXPECT_EQ(e.GetErrorCode(), 1781u);
    }
    EXPECT_EQ(orphan->Completions(), std::vector<std::int64_t>{0});

    // A pool without a scheduler: the data goes out, the task ends.
    auto unscheduled = MakeTask();
    scheduler.pool.scheduler = nullptr;
    FirstRun(unscheduled);
    EXPECT_EQ(unscheduled->Completions(), std::vector<std::int64_t>{0});
    EXPECT_TRUE(AnyLogContains("], failed to schedule"));
    EXPECT_EQ(TakeQueued(clientQP, kServerId).size(), 1u);

    // A task owned by no shared pointer cannot be scheduled.
    TestAsyncTask loose(callback, INFINITE, INFINITE, 1000);
    EXPECT_THROW(loose.RescheduleImpl(&scheduler, 10), std::bad_weak_ptr);
    EXPECT_EQ(loose.Completions(), std::vector<std::int64_t>{0});
}

TEST_F(AsyncSendTaskRunsTest, StopFinishesTheTaskWithStatusZeroWhenEverItComes) {
    clientQP.AddCache(kServerId);
    HandlerLog::Get().mode = HandlerMode::Keep;

    // Before the first run: OnStart never comes.
    auto early = MakeTask();
    scheduler.pool.submitwork(early);
    EXPECT_FALSE(early->RescheduleStop());
    EXPECT_EQ(early->Completions(), std::vector<std::int64_t>{0});
    scheduler.pool.RunNext();
    EXPECT_EQ(early->starts.load(), 0);
    EXPECT_EQ(early->Completions(), std::vector<std::int64_t>{0});

    // While a run is pending: the run is taken out and the task finished, so
    // that nobody waits on it for ever.
    auto pending = MakeTask();
    FirstRun(pending);
    const utf_string id = pending->GetSchedulerId();
    EXPECT_TRUE(pending->RescheduleStop());
    EXPECT_EQ(scheduler.GetCount(), 0u);
    EXPECT_EQ(pending->Completions(), std::vector<std::int64_t>{0});
    EXPECT_TRUE(Finished(pending));
    EXPECT_TRUE(AnyLogContains(", scheduler id [" + id + "], result [1]"));
    EXPECT_FALSE(pending->RescheduleDelay(anReceived, 0, true));
    EXPECT_EQ(pending->Completions(), std::vector<std::int64_t>{0});
}

TEST_F(AsyncSendTaskRunsTest, AnAnswerAfterThePoolStoppedFinishesTheTaskAtOnce) {
    clientQP.AddCache(kServerId);
    auto task = MakeTask(INFINITE);
    FirstRun(task);
    scheduler.pool.shutdown(0);
    // The answer arrives; the moved run would never come.
    PeerCompletes(task);
    EXPECT_TRUE(scheduler.rescheduled.empty());
    EXPECT_EQ(task->Completions(), std::vector<std::int64_t>{0});
    EXPECT_TRUE(Finished(task));
    EXPECT_TRUE(
        AnyLogContains(", terminated, stop was requested, send status flag [0], "
                       "elapsed ["));
    EXPECT_FALSE(task->RescheduleDelay(anReceived, 0, true));
    EXPECT_EQ(task->Completions(), std::vector<std::int64_t>{0});
}

TEST_F(AsyncSendTaskRunsTest, AWakeUpThatFindsNoPendingRunWhileARunGoesOnCompletesOnce) {
    clientQP.AddCache(kServerId);
    auto task = MakeTask();
    FirstRun(task);
    PeerCompletes(task);
    // The scheduler has taken the moved run off its queues; before the run
    // takes the task's lock, another wake-up finds nothing to move.
    ASSERT_TRUE(scheduler.TakeDue("command-1"));
    task->beforeWait = [&](const ywCore::event_handle_t&) {
        EXPECT_FALSE(task->RescheduleDelay(anReceived, 0, true));
    };
    scheduler.pool.RunNext();
    EXPECT_EQ(task->Completions(), std::vector<std::int64_t>{0});
    EXPECT_TRUE(Finished(task));
    task->beforeWait = nullptr;
}

TEST_F(AsyncSendTaskRunsTest, ACompletionThatThrowsStillSignalsTheEvent) {
    auto task = MakeTask();
    task->throwOnComplete = true;
    FirstRun(task);
    EXPECT_EQ(task->Completions(), std::vector<std::int64_t>{0});
    EXPECT_TRUE(Finished(task));
    EXPECT_TRUE(AnyLogContains("completion failed"));
}

TEST_F(AsyncSendTaskRunsTest, FilesAndSchedulingAreRefusedOnceTooLate) {
    clientQP.AddCache(kServerId);
    auto task = MakeTask();
    FirstRun(task);
    const w32_exception running = Failure([&] { task->AddFile(MapData({})); });
    EXPECT_EQ(running.GetErrorCode(), 6u);
    EXPECT_EQ(std::string(running.what()),
              "deviceID [server-1], task [" + task->GetTaskId() + "], task is already running");

    auto fresh = MakeTask();
    EXPECT_EQ(fresh->AddToScheduler(scheduler, 2500), "command-2");
    const w32_exception twice = Failure([&] { fresh->AddToScheduler(scheduler, 10); });
    EXPECT_EQ(twice.GetErrorCode(), 34u);
    EXPECT_EQ(std::string(twice.what()), "deviceID [server-1], error: already scheduled");
    EXPECT_EQ(fresh->GetSchedulerId(), "command-2");
    EXPECT_EQ(scheduler.added.back(), 2.5);
    EXPECT_TRUE(fresh->Completions().empty());
    // The scheduled task starts when its command falls due.
    ASSERT_TRUE(scheduler.RunDue("command-2"));
    EXPECT_EQ(fresh->starts.load(), 1);

    EXPECT_TRUE(fresh->ProcessResults(SessionResults_t()));
}

TEST_F(AsyncSendTaskRunsTest, TheTaskFinishesOnceWhateverFinishesItConcurrently) {
    clientQP.AddCache(kServerId);
    for (int round = 0; round < 20; ++round) {
        auto task = MakeTask();
        FirstRun(task);
        ywCore::manualresetevent go(false);
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&, i] {
                ywCore::WaitForSingleEvent(go.GetHandle(), 10000);
                switch (i % 4) {
                    case 0:
                        task->RescheduleDelay(anReceived, 0, false);
                        break;
                    case 1:
                        task->RescheduleStop();
                        break;
                    case 2:
                        task->Complete();
                        break;
                    default:
                        task->execute();
                        break;
                }
            });
        }
        go.set();
        for (auto& thread : threads) thread.join();
        ASSERT_EQ(task->Completions().size(), 1u) << round;
        EXPECT_TRUE(Finished(task));
    }
}

}  // namespace
