// Shutdown: queued works are dropped, the counters are reported, late
// submitters are refused, threads that ended early are not waited for, a
// stuck thread aborts the process, and the pool starts again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/threading/ThreadpoolDynamic.h"
#include "log_capture.h"
#include "threadpool_test_support.h"
#include "wait_until.h"

namespace {

using pool_test::Counter;
using pool_test::IsSignalled;
using pool_test::kPatienceMs;
using pool_test::WaitSignalled;
using ywCore::event_handle_t;
using ywCore::ThreadpoolDynamic;
using ywCore::threadwork_ptr_t;
using ywCore::ThreadWorkFunc_t;

// Index of the first captured line containing the fragment; -1 when none.
long LineIndex(const std::string& fragment) {
    const auto lines = zvtest::CapturedLog();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].text.find(fragment) != std::string::npos) return static_cast<long>(i);
    }
    return -1;
}

// A work that runs until its pool stops.
threadwork_ptr_t UntilShutdown(Counter& started) {
    return std::make_shared<ThreadWorkFunc_t>("until-shutdown", [&started](event_handle_t stop) {
        started.Add();
        ywCore::WaitForSingleEvent(stop, kPatienceMs);
    });
}

TEST(ThreadpoolShutdown, NeverStartedPoolReturnsTrueAndLogsNothing) {
    zvtest::StartLogCapture();
    ThreadpoolDynamic pool("N", 1, 2, 10, nullptr);
    zvtest::ClearLog();
    EXPECT_TRUE(pool.shutdown(1000));
    EXPECT_TRUE(zvtest::CapturedLog().empty());
}

TEST(ThreadpoolShutdown, DropsQueuedWorksReportsCountersAndStartsAgain) {
    zvtest::StartLogCapture();
    ThreadpoolDynamic pool("S", 1, 1, 10, nullptr);
    ASSERT_EQ(pool.start(), 1);
    Counter started;
    threadwork_ptr_t running = UntilShutdown(started);
    threadwork_ptr_t queued1 = std::make_shared<ThreadWorkFunc_t>("q1", nullptr);
    threadwork_ptr_t queued2 = std::make_shared<ThreadWorkFunc_t>("q2", nullptr);
    pool.submitwork(running);
    ASSERT_TRUE(started.WaitFor(1));
    pool.submitwork(queued1);
    pool.submitwork(queued2);
    ASSERT_EQ(pool.GetQueueSize(), 2u);

    zvtest::ClearLog();
    EXPECT_TRUE(pool.shutdown(5000));
    EXPECT_FALSE(pool.IsStarted());
    EXPECT_EQ(pool.GetQueueSize(), 0u);
    EXPECT_EQ(pool.GetThreadCount(), 0u);
    // The running work returned and counts as run; the queued ones never ran.
    EXPECT_TRUE(IsSignalled(running->GetCompletionEvent()));
    EXPECT_FALSE(IsSignalled(queued1->GetCompletionEvent()));
    EXPECT_FALSE(IsSignalled(queued2->GetCompletionEvent()));

    const long called = LineIndex("called with [5000] ms timeout, threads [1]");
    const long removed = LineIndex("removing thread ID [");
    const long counters = LineIndex("thread counters: atomic [0], pool [0]");
    const long completed = LineIndex("completed, elapsed [");
    ASSERT_GE(called, 0);
    ASSERT_GE(removed, 0);
    ASSERT_GE(counters, 0);
    ASSERT_GE(completed, 0);
    // The thread may leave before the "called with" line is written.
    EXPECT_LT(called, counters);
    EXPECT_LT(removed, counters);
    EXPECT_LT(counters, completed);
    EXPECT_EQ(zvtest::LinesContaining("] s, threads terminated [0], works dropped [2]").size(), 1u);

    // A stopped pool starts again with its minimum; the dropped works stay
    // dropped.
    ASSERT_EQ(pool.start(), 1);
    auto after = std::make_shared<ThreadWorkFunc_t>("after", nullptr);
    pool.submitwork(after);
    EXPECT_TRUE(WaitSignalled(after->GetCompletionEvent()));
    EXPECT_FALSE(IsSignalled(queued1->GetCompletionEvent()));
    EXPECT_EQ(pool.GetQueueSize(), 0u);
}

// Reports when the pool attaches it, i.e. when its submitter has passed the
// started test and is about to wait for room in the queue.
class AttachReportingWork : public ThreadWorkFunc_t {
public:
    AttachReportingWork() : ThreadWorkFunc_t("late", nullptr) {}
    void SetThreadpoolPtr(ywCore::IThreadpool* pool) override {
        ThreadWorkFunc_t::SetThreadpoolPtr(pool);
        attached.set();
    }
    ywCore::manualresetevent attached;
};

TEST(ThreadpoolShutdown, SubmitterReleasedByShutdownIsRefused) {
    zvtest::StartLogCapture();
    ThreadpoolDynamic pool("L", 1, 1, 1, nullptr);
    ASSERT_EQ(pool.start(), 1);
    Counter started;
    pool.submitwork(UntilShutdown(started));
    ASSERT_TRUE(started.WaitFor(1));
    threadwork_ptr_t queued = std::make_shared<ThreadWorkFunc_t>("queued", nullptr);
    pool.submitwork(queued);  // the queue is full now

    auto late = std::make_shared<AttachReportingWork>();
    bool refused = false;
    std::thread submitter([&] {
        try {
            pool.submitwork(late);
        } catch (const ywCore::threadpool_shutdown_exception&) {
            refused = true;
        }
    });
    ASSERT_TRUE(WaitSignalled(late->attached.GetHandle()));

    EXPECT_TRUE(pool.shutdown(5000));
    submitter.join();
    EXPECT_TRUE(refused);
    EXPECT_EQ(pool.GetQueueSize(), 0u);
    EXPECT_EQ(zvtest::LinesContaining("works dropped [1]").size(), 1u);

    // Nothing of the stopped pool's leftovers runs after a new start.
    ASSERT_EQ(pool.start(), 1);
    auto after = std::make_shared<ThreadWorkFunc_t>("after", nullptr);
    pool.submitwork(after);
    EXPECT_TRUE(WaitSignalled(after->GetCompletionEvent()));
    EXPECT_FALSE(IsSignalled(late->GetCompletionEvent()));
    EXPECT_FALSE(IsSignalled(queued->GetCompletionEvent()));
}

// Its threads cannot pass their ready wait: the shutdown event they are
// given cannot be waited on.
class BrokenReadyWaitPool : public ThreadpoolDynamic {
public:
    using ThreadpoolDynamic::ThreadpoolDynamic;
    event_handle_t GetShutdownEvent() override { return event_handle_t(); }
};

TEST(ThreadpoolShutdown, ThreadEndingBeforeItsLoopIsNotWaitedFor) {
    zvtest::StartLogCapture();
    BrokenReadyWaitPool pool("Early", 1, 1, 10, nullptr);
    ASSERT_EQ(pool.start(), 1);
    // The thread leaves the pool on its own.
    ASSERT_TRUE(
        zvtest::WaitUntil([&] { return pool.GetThreadCount() == 0; }, pool_test::kPatience));
    EXPECT_FALSE(zvtest::LinesContaining("failed to wait for ready event").empty());
    // Would abort the process if the thread still counted as running.
    EXPECT_TRUE(pool.shutdown(2000));
}

TEST(ThreadpoolShutdown, DestructorStopsARunningPoolAndReleasesQueuedWorks) {
    zvtest::StartLogCapture();
    std::weak_ptr<ywCore::IThreadwork> queuedAlive;
    {
        ThreadpoolDynamic pool("D", 1, 1, 10, nullptr);
        ASSERT_EQ(pool.start(), 1);
        Counter started;
        pool.submitwork(UntilShutdown(started));
        ASSERT_TRUE(started.WaitFor(1));
        auto queued = std::make_shared<ThreadWorkFunc_t>("queued", nullptr);
        queuedAlive = queued;
        pool.submitwork(queued);
    }
    EXPECT_TRUE(queuedAlive.expired());
    EXPECT_EQ(zvtest::LinesContaining("called with [10000] ms timeout, threads [1]").size(), 1u);
}

TEST(ThreadpoolShutdownDeathTest, ThreadThatDoesNotStopAbortsTheProcess) {
    EXPECT_EXIT(
        {
            // The pool writes its last words to standard output.
            dup2(STDERR_FILENO, STDOUT_FILENO);
            ThreadpoolDynamic pool("Stuck", 1, 1, 10, nullptr);
            pool.start();
            Counter started;
            ywCore::manualresetevent never;
            pool.submitwork(std::make_shared<ThreadWorkFunc_t>("stuck", [&](event_handle_t) {
                started.Add();
                ywCore::WaitForSingleEvent(never.GetHandle(), 60000);
            }));
            started.WaitFor(1);
            pool.shutdown(100);
        },
        ::testing::KilledBySignal(SIGABRT),
        "shutdown\\(DWORD\\) - failed to stop thread, id \\[[0-9a-f]+\\].*"
        "failed to stop \\[1\\] threads, terminating!\\)");
}

}  // namespace
