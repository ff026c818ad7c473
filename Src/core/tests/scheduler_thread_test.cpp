// The scheduler thread: waking for a new earliest command, dispatching when
// a submission fails, start, shutdown and destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/threading/CommandScheduler.h"
#include "event_test_support.h"
#include "log_capture.h"
#include "threadpool_test_support.h"
#include "wait_until.h"

namespace {

using pool_test::IsSignalled;
using pool_test::kPatienceMs;
using pool_test::WaitSignalled;
using ywCore::CommandSchedulerDyn;
using ywCore::threadwork_ptr_t;
using ywCore::ThreadWorkFunc_t;

constexpr std::size_t kThreadQueueSize = 2147483647;

threadwork_ptr_t Noop(const std::string& name) {
    return std::make_shared<ThreadWorkFunc_t>(name, nullptr);
}

long LineIndex(const std::string& fragment) {
    const auto lines = zvtest::CapturedLog();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].text.find(fragment) != std::string::npos) return static_cast<long>(i);
    }
    return -1;
}

TEST(SchedulerThread, NewEarliestCommandWakesTheThreadAtOnce) {
    CommandSchedulerDyn scheduler("Wake", 1, 2, kThreadQueueSize);
    ASSERT_EQ(scheduler.Start(), 1);
    // The thread now sleeps for its 30 s interval; each command below must
    // run long before that.
    const threadwork_ptr_t now = Noop("now");
    scheduler.AddAfter(now, 0.0);
    EXPECT_TRUE(WaitSignalled(now->GetCompletionEvent()));

    const threadwork_ptr_t far = Noop("far");
    scheduler.AddAfter(far, 100.0);
    const threadwork_ptr_t soon = Noop("soon");
    scheduler.AddAfter(soon, 0.02);
    EXPECT_TRUE(WaitSignalled(soon->GetCompletionEvent()));

    // An overdue moment, earlier than anything the scheduler's clock can
    // read, runs at once too.
    const threadwork_ptr_t overdue = Noop("overdue");
    scheduler.AddAt(overdue, -1.0);
    EXPECT_TRUE(WaitSignalled(overdue->GetCompletionEvent()));

    EXPECT_FALSE(IsSignalled(far->GetCompletionEvent()));
    EXPECT_EQ(scheduler.GetCount(), 1u);
    EXPECT_TRUE(scheduler.Shutdown(kPatienceMs));
}

TEST(SchedulerThread, FailedSubmissionDoesNotCostTheOtherCommands) {
    zvtest::StartLogCapture();
    CommandSchedulerDyn scheduler("Fail", 1, 1, kThreadQueueSize);
    // Same moment: the empty work comes first in the pass.
    scheduler.ReplaceAt("a-empty", threadwork_ptr_t(), 0.0);
    const threadwork_ptr_t good = Noop("b-good");
    scheduler.ReplaceAt("b-good", good, 0.0);
    ASSERT_EQ(scheduler.Start(), 1);

    EXPECT_TRUE(WaitSignalled(good->GetCompletionEvent()));
    const auto errors = zvtest::LinesContaining("failed to submit command [a-empty]");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, ywCore::logger::error);
    EXPECT_NE(errors[0].text.find("work pointer is NULL"), std::string::npos);
    ASSERT_TRUE(zvtest::WaitUntil(
        [] { return !zvtest::LinesContaining("executed [1] command(s)").empty(); },
        pool_test::kPatience));

    // Later passes go on normally.
    const threadwork_ptr_t later = Noop("later");
    scheduler.AddAfter(later, 0.0);
    EXPECT_TRUE(WaitSignalled(later->GetCompletionEvent()));
    EXPECT_TRUE(scheduler.Shutdown(kPatienceMs));
}

TEST(SchedulerThread, StartTwiceKeepsTheRunningScheduler) {
    zvtest::StartLogCapture();
    CommandSchedulerDyn scheduler("Twice", 2, 4, kThreadQueueSize);
    EXPECT_EQ(scheduler.Start(), 2);
    EXPECT_EQ(scheduler.Start(), 2);
    EXPECT_EQ(zvtest::LinesContaining("returns [2] threads count.").size(), 2u);
    EXPECT_TRUE(scheduler.Shutdown(kPatienceMs));
    // One scheduler thread only.
    EXPECT_EQ(zvtest::LinesContaining("Thread starting [Twice|CS]").size(), 1u);
}

TEST(SchedulerThread, ShutdownKeepsPendingCommandsAndStartsAgain) {
    zvtest::StartLogCapture();
    CommandSchedulerDyn scheduler("Again", 1, 2, kThreadQueueSize);
    ASSERT_EQ(scheduler.Start(), 1);
    const threadwork_ptr_t pending = Noop("pending");
    scheduler.AddAfter(pending, 100.0);
    ASSERT_EQ(scheduler.GetCount(), 1u);

    EXPECT_TRUE(scheduler.Shutdown(kPatienceMs));
    EXPECT_EQ(scheduler.GetCount(), 1u);
    EXPECT_FALSE(scheduler.GetThreadpool().IsStarted());
    EXPECT_FALSE(scheduler.GetStopwatch().IsRunning());
    EXPECT_EQ(zvtest::LinesContaining(
                  "thread stopped with codes [0, 0], thread pool shutdown returned [1], elapsed [")
                  .size(),
              1u);
    // Commands may be added while stopped; they run after the next Start.
    const threadwork_ptr_t queuedWhileStopped = Noop("while-stopped");
    scheduler.AddAfter(queuedWhileStopped, 0.0);

    ASSERT_EQ(scheduler.Start(), 1);
    EXPECT_TRUE(WaitSignalled(queuedWhileStopped->GetCompletionEvent()));
    EXPECT_FALSE(IsSignalled(pending->GetCompletionEvent()));
    EXPECT_TRUE(scheduler.ShutdownNoThrow(kPatienceMs));
    EXPECT_EQ(zvtest::LinesContaining("called, wait [10000] ms").size(), 1u);
}

// Callers read now through GetStopwatch without the scheduler's lock, also
// while the owner starts and shuts the scheduler down. Every reading must be
// a whole one: never more than the time since the test began.
TEST(SchedulerThread, ClockCanBeReadWhileTheSchedulerStartsAndStops) {
    constexpr int kCycles = 20;
    const ywCore::BestResStopwatch sinceTestStart(true);
    CommandSchedulerDyn scheduler("Clock", 1, 1, kThreadQueueSize);
    std::atomic<long> readings{0};
    std::atomic<long> beyondBound{0};
    std::atomic<bool> done{false};
    {
        event_test::Threads reader([&] { done = true; });
        reader.Start([&] {
            ywCore::IStopwatch& clock = scheduler.GetStopwatch();
            while (!done.load()) {
                const std::uint64_t now = clock.GetElapsedTicks();
                if (now > sinceTestStart.GetElapsedTicks()) beyondBound++;
                readings++;
            }
        });
        ASSERT_TRUE(zvtest::WaitUntil([&] { return readings.load() > 0; }));
        for (int i = 0; i < kCycles; ++i) {
            ASSERT_EQ(scheduler.Start(), 1);
            ASSERT_TRUE(scheduler.Shutdown(kPatienceMs));
        }
    }
    EXPECT_EQ(beyondBound.load(), 0);
}

// The scheduler thread blocked on a full pool queue must still stop: a
// shut-down that waited for it in vain would end the process. The command it
// could not hand over stays pending and runs after the next Start.
TEST(SchedulerThread, ShutdownStopsAThreadBlockedOnAFullPoolQueue) {
    CommandSchedulerDyn scheduler("Full", 1, 1, 1);
    ASSERT_EQ(scheduler.Start(), 1);
    ywCore::IThreadpool& pool = scheduler.GetThreadpool();
    // The one pool thread stays busy until the pool shuts down.
    ywCore::manualresetevent running;
    pool.submitwork(
        std::make_shared<ThreadWorkFunc_t>("busy", [&running](ywCore::event_handle_t poolShutdown) {
            running.set();
            ywCore::WaitForSingleEvent(poolShutdown, 2 * kPatienceMs);
        }));
    ASSERT_TRUE(WaitSignalled(running.GetHandle()));
    const threadwork_ptr_t queued = Noop("queued");
    pool.submitwork(queued);  // the queue is full now
    const threadwork_ptr_t blocked = Noop("blocked");
    scheduler.ReplaceAfter("blocked", blocked, 0.0);
    // The thread has taken the command and now waits for room in the queue.
    ASSERT_TRUE(zvtest::WaitUntil([&] { return scheduler.GetCount() == 0; }));

    EXPECT_TRUE(scheduler.Shutdown(kPatienceMs));
    std::vector<std::string> names;
    EXPECT_EQ(scheduler.GetNames(names), 1u);
    EXPECT_EQ(names, std::vector<std::string>{"blocked"});
    EXPECT_FALSE(IsSignalled(queued->GetCompletionEvent()));

    ASSERT_EQ(scheduler.Start(), 1);
    EXPECT_TRUE(WaitSignalled(blocked->GetCompletionEvent()));
    EXPECT_TRUE(scheduler.Shutdown(kPatienceMs));
}

TEST(SchedulerThread, DestructorStopsTheThreadBeforeThePool) {
    zvtest::StartLogCapture();
    {
        CommandSchedulerDyn scheduler("Gone", 1, 2, kThreadQueueSize);
        ASSERT_EQ(scheduler.Start(), 1);
        scheduler.AddAfter(Noop("pending"), 100.0);
    }
    const long threadEnd = LineIndex("Thread finishing [Gone|CS]");
    const long poolStop = LineIndex("called with [10000] ms timeout");
    ASSERT_GE(threadEnd, 0);
    ASSERT_GE(poolStop, 0);
    EXPECT_LT(threadEnd, poolStop);
}

}  // namespace
