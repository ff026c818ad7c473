// A work-based handler collecting its task's data objects: counting, the
// "AllSent" mark, cancellation, pool shut-down, a task that is gone, and
// the bound on a wait for data that never comes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "wait_until.h"
#include "workhandler_test_support.h"

namespace {

using namespace rpctest;
using zvtest::AnyLogContains;
using zvtest::LinesContaining;
using Clock = std::chrono::steady_clock;

class WorkHandlerWaitTest : public WorkPairTest {
protected:
    // The handler of the task once the task manager has made it.
    std::shared_ptr<TestWorkHandler> HandlerOf(const std::string& taskId) {
        std::shared_ptr<TestWorkHandler> handler;
        EXPECT_TRUE(zvtest::WaitUntil([&] { return (handler = WorkLog::Get().Handler(taskId)); }));
        return handler;
    }
    // Waits until the work has woken for queued data without finding it
    // complete, so that it sits inside WaitResults.
    static void WaitUntilWaiting(const std::string& taskId) {
        ASSERT_TRUE(zvtest::WaitUntil([&] {
            return AnyLogContains("TaskID [" + taskId + "] - signaled. All data flag [0]");
        }));
    }
};

struct Arrival {
    const char* name;
    const char* allSent;  // nullptr: no mark
    std::int64_t code;    // a failed transfer when not 0
};

TEST_F(WorkHandlerWaitTest, CollectsEveryObjectUpToTheMarkInArrivalOrder) {
    struct Case {
        const char* label;
        std::vector<Arrival> arrivals;
        std::vector<std::string> collected;
        std::vector<std::int64_t> codes;
        std::uint64_t counted;
    } const cases[] = {
        {"three, the third marked, a fourth after it",
         {{"a", nullptr, 0}, {"b", nullptr, 0}, {"c", "1", 0}, {"d", nullptr, 0}},
         {"a", "b", "c"},
         {0, 0, 0},
         3},
        {"one marked object", {{"only", "yes", 0}}, {"only"}, {0}, 1},
        {"the mark before an object sent earlier",
         {{"last", "TRUE", 0}, {"earlier", nullptr, 0}},
         {"last"},
         {0},
         1},
        // A failed transfer of the marked last object ends the wait with the
        // failure among the results.
        {"the marked last object failed in transfer",
         {{"a", nullptr, 0}, {"b", "1", 5}},
         {"a", "b"},
         {0, 5},
         2},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string taskId = "task-" + std::to_string(++round);
        for (const auto& arrival : c.arrivals) {
            Deliver(TaskData(taskId, arrival.name, arrival.allSent), arrival.code);
        }
        WorkOutcome outcome;
        ASSERT_TRUE(WorkLog::Get().WaitFinished(taskId, outcome));
        EXPECT_EQ(outcome.calls, std::vector<std::string>{"true"});
        EXPECT_EQ(outcome.names, c.collected);
        EXPECT_EQ(outcome.codes, c.codes);
        const auto handler = HandlerOf(taskId);
        ASSERT_TRUE(handler);
        EXPECT_EQ(handler->Count(), c.counted);
        EXPECT_FALSE(handler->Cancelled());
        // What came after the mark was dropped, not queued.
        const auto task = server.GetReceivedTask(taskId);
        ASSERT_TRUE(task);
        EXPECT_EQ(task->GetData().GetResultCount(), 0u);
        const std::size_t ignored = c.arrivals.size() - c.collected.size();
        EXPECT_EQ(LinesContaining("TaskID [" + taskId + "], result device ID [" + kClientId +
                                  "], task was already completed, file is ignored.")
                      .size(),
                  ignored);
    }
    EXPECT_EQ(LinesContaining("Work [WorkBaseTaskHandler] starting in").size(), 4u);
    EXPECT_TRUE(AnyLogContains("TaskID [task-4], result device ID [" + std::string(kClientId) +
                               "], result error [5], message [], failed to process result: "));
}

TEST_F(WorkHandlerWaitTest, OnlyTrueYesAndOneInAnyCaseMarkTheLastObject) {
    struct Case {
        const char* key;
        const char* value;
        bool marks;
    } const cases[] = {
        {"AllSent", "true", true}, {"AllSent", "True", true},   {"allsent", "YES", true},
        {"ALLSENT", "1", true},    {"AllSent", "true ", false}, {"AllSent", "", false},
        {"AllSent", "0", false},   {"AllSent", "no", false},    {"AllSent", "y", false},
        {"AllSent2", "1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=[" + c.value + "]");
        const auto handler = std::make_shared<TestWorkHandler>(&server, kClientId, "t");
        ReceivedTask_t task(&server, kClientId, kWorkerName);
        const auto data = MapData({}, "d", {{c.key, c.value}});
        EXPECT_FALSE(handler->OnReceived(task.GetData(), kClientId, Received(data)));
        EXPECT_EQ(handler->Count(), 1u);
        EXPECT_EQ(handler->HasAllData(), c.marks);
    }
    // A failed result without any data object is counted and queued, and
    // marks nothing.
    const auto handler = std::make_shared<TestWorkHandler>(&server, kClientId, "t");
    ReceivedTask_t task(&server, kClientId, kWorkerName);
    EXPECT_FALSE(handler->OnReceived(task.GetData(), kClientId,
                                     SessionResult_t(nullptr, kSessionError, 7, "lost")));
    EXPECT_EQ(handler->Count(), 1u);
    EXPECT_FALSE(handler->HasAllData());
}

TEST_F(WorkHandlerWaitTest, CancellationOrShutdownEndsTheWaitWithFalse) {
    for (const bool shutdown : {false, true}) {
        SCOPED_TRACE(shutdown ? "pool shut down" : "task cancelled");
        const std::string taskId = shutdown ? "shut" : "cancel";
        Deliver(TaskData(taskId, "a"));
        WaitUntilWaiting(taskId);
        const auto task = server.GetReceivedTask(taskId);
        const auto handler = HandlerOf(taskId);
        ASSERT_TRUE(task && handler);
        if (shutdown) {
            scheduler.Shutdown(5000);
        } else {
            EXPECT_TRUE(server.RemoveReceivedTask(taskId));
        }
        WorkOutcome outcome;
        ASSERT_TRUE(WorkLog::Get().WaitFinished(taskId, outcome));
        EXPECT_EQ(outcome.calls, std::vector<std::string>{"false"});
        EXPECT_TRUE(outcome.names.empty());
        // The queued result stays in the task.
        EXPECT_EQ(task->GetData().GetResultCount(), 1u);
        EXPECT_EQ(handler->Cancelled(), !shutdown);
        if (!shutdown) {
            // Data arriving after the cancellation is dropped.
            EXPECT_TRUE(handler->OnReceived(task->GetData(), kClientId,
                                            Received(TaskData(taskId, "late", "1"))));
            EXPECT_EQ(handler->Count(), 1u);
        }
    }
}

TEST_F(WorkHandlerWaitTest, TaskRemovedBeforeTheWorkRunsThrowsSix) {
    WorkLog::Get().gate = std::make_shared<ywCore::manualresetevent>(false);
    Deliver(TaskData("early", "a", "1"));
    ASSERT_TRUE(HandlerOf("early"));
    EXPECT_TRUE(server.RemoveReceivedTask("early"));
    WorkLog::Get().gate->set();
    WorkOutcome outcome;
    ASSERT_TRUE(WorkLog::Get().WaitFinished("early", outcome));
    EXPECT_EQ(outcome.calls, std::vector<std::string>{"throw 6"});
    EXPECT_EQ(outcome.thrown, "deviceID [" + std::string(kClientId) +
                                  "], TaskID [early] - failed to retrieve ReceivedTask [early]");
}

TEST_F(WorkHandlerWaitTest, ASecondWaitBlocksUntilTheTaskEnds) {
    WorkLog::Get().waitCalls = 2;
    Deliver(TaskData("twice", "a", "1"));
    ASSERT_TRUE(zvtest::WaitUntil([] {
        return AnyLogContains("TaskID [twice] - received [1] data files, cancelled flag [0]");
    }));
    const auto handler = HandlerOf("twice");
    ASSERT_TRUE(handler);
    // Nothing more comes: the second call keeps waiting.
    EXPECT_EQ(ywCore::WaitForSingleEvent(handler->GetCompletionEvent(), 100), WAIT_TIMEOUT);
    EXPECT_TRUE(server.RemoveReceivedTask("twice"));
    WorkOutcome outcome;
    ASSERT_TRUE(WorkLog::Get().WaitFinished("twice", outcome));
    EXPECT_EQ(outcome.calls, (std::vector<std::string>{"true", "false"}));
    EXPECT_EQ(outcome.names, std::vector<std::string>{"a"});
}

TEST_F(WorkHandlerWaitTest, WorkThatCannotBeQueuedIsAnsweredWithAnError) {
    // No pool running: the pool's refusal leaves OnTaskCreated and the task
    // manager answers the sender with a completed error.
    scheduler.Shutdown(5000);
    Deliver(TaskData("refused", "a", "1"));
    const auto queued = TakeQueued(serverQP, kClientId);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_TRUE(TaskManager::IsTaskDataError(queued[0]));
    EXPECT_EQ(queued[0]->GetProperties().GetValue(kTaskIdProperty), "refused");
    EXPECT_EQ(queued[0]->GetProperties().GetValue(kTaskCompletedProperty), "1");
    EXPECT_EQ(TaskManager::GetTaskErrorCode(ContentOf(queued[0])), 9u);
    EXPECT_FALSE(WorkLog::Get().IsFinished("refused"));
}

// The bound on the wait: an hour by default, lowered here.
TEST_F(WorkHandlerWaitTest, DataThatStopsComingEndsTheTaskWithError110) {
    WorkLog::Get().idleLimitMs = 200;
    const auto callback = std::make_shared<KeepingCallback>(&client, kServerId, kWorkerName);
    const auto task = client.CreateSendTask(callback);
    const utf_string taskId = task->GetData().GetTaskId();
    client.Send(taskId, MapData({}, "part-1"), TaskManager::rtCreate);
    ASSERT_TRUE(ExchangeUntil([&] { return WorkLog::Get().Handler(taskId) != nullptr; }));
    const auto handler = WorkLog::Get().Handler(taskId);
    ASSERT_TRUE(handler);

    WorkOutcome outcome;
    ASSERT_TRUE(WorkLog::Get().WaitFinished(taskId, outcome));
    EXPECT_EQ(outcome.calls, std::vector<std::string>{"false"});
    EXPECT_TRUE(handler->Cancelled());
    EXPECT_TRUE(handler->HasAllData());
    const auto warnings = LinesContaining("TaskID [" + taskId + "] - no data for [200] ms");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, ywCore::logger::warning);
    EXPECT_EQ(warnings[0].text, "deviceID [" + std::string(kClientId) + "], TaskID [" + taskId +
                                    "] - no data for [200] ms, received [1] data files");

    // The sender learns of it through a completed error, and the task leaves
    // the server once that error has gone out.
    ASSERT_TRUE(ExchangeUntil([&] { return task->GetData().IsTaskCompleted(); }));
    SessionResults_t results;
    ASSERT_EQ(task->GetData().GetReceivedResults(results, true), 1u);
    CPropertyMap error;
    EXPECT_FALSE(TaskManager::ProcessResultImpl(results.front(), error));
    EXPECT_EQ(TaskManager::GetTaskErrorCode(error), 110u);
    EXPECT_EQ(error.GetValue(kTaskErrorContextKey), "WorkBaseTaskHandler::WaitResults");
    EXPECT_EQ(error.GetValue(kTaskErrorKey), "Task data was not complete within [200] ms");
    EXPECT_TRUE(ExchangeUntil([&] { return !server.GetReceivedTask(taskId); }));
}

TEST_F(WorkHandlerWaitTest, TheBoundCountsFromTheLaterOfTheStartAndTheLastObject) {
    constexpr DWORD kLimitMs = 250;
    WorkLog::Get().idleLimitMs = kLimitMs;
    WorkLog::Get().gate = std::make_shared<ywCore::manualresetevent>(false);
    Deliver(TaskData("slow", "a"));
    const auto handler = HandlerOf("slow");
    ASSERT_TRUE(handler);
    const auto done = handler->GetCompletionEvent();

    // The first object was counted a whole limit before the wait begins: the
    // wait still gets its own full limit.
    EXPECT_EQ(ywCore::WaitForSingleEvent(done, kLimitMs), WAIT_TIMEOUT);
    WorkLog::Get().gate->set();
    EXPECT_EQ(ywCore::WaitForSingleEvent(done, kLimitMs / 2), WAIT_TIMEOUT);

    // A second object moves the limit on.
    const auto second = Clock::now();
    Deliver(TaskData("slow", "b"));
    WorkOutcome outcome;
    ASSERT_TRUE(WorkLog::Get().WaitFinished("slow", outcome));
    EXPECT_GE(Clock::now() - second, std::chrono::milliseconds(kLimitMs));
    EXPECT_EQ(outcome.calls, std::vector<std::string>{"false"});
    EXPECT_TRUE(AnyLogContains("TaskID [slow] - no data for [250] ms, received [2] data files"));
}

TEST_F(WorkHandlerWaitTest, AHugeFiniteLimitNeitherOverflowsNorEndsTheWait) {
    for (const DWORD limit : {DWORD_ALL_BITS, INFINITE - 1, INFINITE}) {
        SCOPED_TRACE(limit);
        WorkLog::Get().idleLimitMs = limit;
        const std::string taskId = "huge-" + std::to_string(limit);
        Deliver(TaskData(taskId, "a"));
        WaitUntilWaiting(taskId);
        const auto handler = HandlerOf(taskId);
        ASSERT_TRUE(handler);
        EXPECT_EQ(ywCore::WaitForSingleEvent(handler->GetCompletionEvent(), 50), WAIT_TIMEOUT);
        EXPECT_TRUE(server.RemoveReceivedTask(taskId));
        WorkOutcome outcome;
        ASSERT_TRUE(WorkLog::Get().WaitFinished(taskId, outcome));
        EXPECT_EQ(outcome.calls, std::vector<std::string>{"false"});
    }
    EXPECT_FALSE(AnyLogContains("no data for ["));
}

TEST_F(WorkHandlerWaitTest, TasksFedFromManyThreadsAtOnceEachCollectAllTheirData) {
    WorkLog::Get().answer = true;
    constexpr int kTasks = 6;
    constexpr int kFeeders = 4;
    constexpr int kPerFeeder = 5;
    std::vector<std::thread> tasks;
    for (int t = 0; t < kTasks; ++t) {
        tasks.emplace_back([this, t] {
            const std::string taskId = "many-" + std::to_string(t);
            Deliver(TaskData(taskId, "first"));
            std::vector<std::thread> feeders;
            for (int f = 0; f < kFeeders; ++f) {
                feeders.emplace_back([this, &taskId, f] {
                    for (int i = 0; i < kPerFeeder; ++i) {
                        Deliver(
                            TaskData(taskId, "f" + std::to_string(f) + "-" + std::to_string(i)));
                    }
                });
            }
            for (auto& feeder : feeders) feeder.join();
            Deliver(TaskData(taskId, "last", "1"));
        });
    }
    for (auto& thread : tasks) thread.join();
    for (int t = 0; t < kTasks; ++t) {
        const std::string taskId = "many-" + std::to_string(t);
        SCOPED_TRACE(taskId);
        WorkOutcome outcome;
        ASSERT_TRUE(WorkLog::Get().WaitFinished(taskId, outcome));
        EXPECT_EQ(outcome.calls, std::vector<std::string>{"true"});
        ASSERT_EQ(outcome.names.size(), 2u + kFeeders * kPerFeeder);
        EXPECT_EQ(outcome.names.front(), "first");
        EXPECT_EQ(outcome.names.back(), "last");
    }
    // Each answer went out as a completed result.
    EXPECT_EQ(TakeQueued(serverQP, kClientId).size(), static_cast<std::size_t>(kTasks));
}

TEST_F(WorkHandlerWaitTest, CancellationRacingTheLastObjectNeverLeavesTheWorkWaiting) {
    for (int round = 0; round < 20; ++round) {
        const std::string taskId = "race-" + std::to_string(round);
        Deliver(TaskData(taskId, "a"));
        // The last object must not make the task anew once it is gone.
        const auto last = TaskData(taskId, "b", "1");
        last->GetProperties().Set(kTaskCreateProperty, "0");
        std::thread deliver([&] { Deliver(last); });
        std::thread cancel([&] { server.RemoveReceivedTask(taskId); });
        deliver.join();
        cancel.join();
        WorkOutcome outcome;
        ASSERT_TRUE(WorkLog::Get().WaitFinished(taskId, outcome, std::chrono::milliseconds(5000)))
            << taskId;
        // Collected before the cancellation, ended by it, or gone before the
        // work ran.
        ASSERT_EQ(outcome.calls.size(), 1u);
        const std::string& call = outcome.calls[0];
        EXPECT_TRUE(call == "true" || call == "false" || call == "throw 6") << call;
        if (call == "true") {
            EXPECT_EQ(outcome.names, (std::vector<std::string>{"a", "b"}));
        }
    }
}

}  // namespace
