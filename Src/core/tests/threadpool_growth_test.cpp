// Growth towards the maximum, the queue bound, retirement of idle threads,
// how many idle threads one work wakes, and what the pool does with works
// that throw.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/threading/EventPrimitive.h"
#include "core/threading/ThreadpoolDynamic.h"
#include "log_capture.h"
#include "threadpool_test_support.h"
#include "wait_until.h"

namespace {

using pool_test::Gate;
using pool_test::IsSignalled;
using pool_test::ObservedPool;
using pool_test::WaitSignalled;
using ywCore::event_handle_t;
using ywCore::ThreadpoolDynamic;
using ywCore::threadwork_ptr_t;
using ywCore::ThreadWorkFunc_t;

TEST(ThreadpoolGrowth, GrowsToTheMaximumAndQueuesTheRest) {
    ObservedPool pool("G", 1, 4, 100, nullptr);
    ASSERT_EQ(pool.start(), 1);
    Gate gate;
    std::vector<event_handle_t> done;
    for (int i = 0; i < 5; ++i) {
        threadwork_ptr_t work = gate.MakeWork();
        done.push_back(work->GetCompletionEvent());
        pool.submitwork(work);
    }
    ASSERT_TRUE(gate.started.WaitFor(4));
    EXPECT_EQ(pool.GetThreadCount(), 4u);
    EXPECT_EQ(pool.GetQueueSize(), 1u);
    EXPECT_EQ(gate.started.Get(), 4u);

    gate.Open();
    for (const auto& event : done) EXPECT_TRUE(WaitSignalled(event));
    EXPECT_EQ(pool.GetQueueSize(), 0u);
    EXPECT_LE(pool.GetThreadCount(), 4u);
}

TEST(ThreadpoolGrowth, IdleThreadsRetireDownToTheMinimum) {
    zvtest::StartLogCapture();
    ObservedPool pool("R", 1, 4, 100, nullptr);
    pool.SetIdleTimeout(20);
    ASSERT_EQ(pool.start(), 1);
    Gate gate;
    std::vector<event_handle_t> done;
    for (int i = 0; i < 4; ++i) {
        threadwork_ptr_t work = gate.MakeWork();
        done.push_back(work->GetCompletionEvent());
        pool.submitwork(work);
    }
    ASSERT_TRUE(gate.started.WaitFor(4));
    ASSERT_EQ(pool.GetThreadCount(), 4u);
    const std::size_t stopsBefore = pool.stops.Get();
    zvtest::ClearLog();

    gate.Open();
    for (const auto& event : done) ASSERT_TRUE(WaitSignalled(event));
    ASSERT_TRUE(pool.stops.WaitFor(stopsBefore + 3));
    ASSERT_TRUE(
        zvtest::WaitUntil([&] { return pool.GetThreadCount() == 1; }, pool_test::kPatience));
    // The last thread waits without time-out: it never retires.
    EXPECT_EQ(pool.GetIdleWaitTimeout(), INFINITE);
    EXPECT_EQ(zvtest::LinesContaining("removing thread ID [").size(), 3u);
    std::size_t retiredLoops = 0;
    for (const auto& line : zvtest::LinesContaining("shutdown thread ID [")) {
        if (line.text.find("], wait code [258], alive flag [1]") != std::string::npos) {
            ++retiredLoops;
        }
    }
    EXPECT_GE(retiredLoops, 3u);

    // The remaining thread still serves works.
    auto work = std::make_shared<ThreadWorkFunc_t>("after", nullptr);
    pool.submitwork(work);
    EXPECT_TRUE(WaitSignalled(work->GetCompletionEvent()));
}

TEST(ThreadpoolGrowth, LoweringTheMinimumWakesIdleThreadsToRetire) {
    zvtest::StartLogCapture();
    ObservedPool pool("M", 4, 4, 100, nullptr);
    pool.SetIdleTimeout(20);
    ASSERT_EQ(pool.start(), 4);
    ASSERT_TRUE(pool.starts.WaitFor(4));
    EXPECT_EQ(pool.GetIdleWaitTimeout(), INFINITE);

    pool.SetMinThreads(1);
    ASSERT_TRUE(pool.stops.WaitFor(3));
    ASSERT_TRUE(
        zvtest::WaitUntil([&] { return pool.GetThreadCount() == 1; }, pool_test::kPatience));
    // The thread that stays may log its wake-up last.
    ASSERT_TRUE(zvtest::WaitUntil(
        [] { return zvtest::LinesContaining("maintenance for thread ID [").size() >= 4; },
        pool_test::kPatience));
    const auto maintenance = zvtest::LinesContaining("maintenance for thread ID [");
    EXPECT_EQ(maintenance.size(), 4u);
    for (const auto& line : maintenance) {
        EXPECT_NE(line.text.find("], wait code [1], alive flag [1]"), std::string::npos)
            << line.text;
    }
}

TEST(ThreadpoolGrowth, FixedSizePoolNeitherGrowsNorRetires) {
    ObservedPool pool("F", 2, 100, nullptr);
    pool.SetIdleTimeout(1);
    ASSERT_EQ(pool.start(), 2);
    Gate gate;
    std::vector<event_handle_t> done;
    for (int i = 0; i < 3; ++i) {
        threadwork_ptr_t work = gate.MakeWork();
        done.push_back(work->GetCompletionEvent());
        pool.submitwork(work);
    }
    ASSERT_TRUE(gate.started.WaitFor(2));
    EXPECT_EQ(pool.GetThreadCount(), 2u);
    EXPECT_EQ(pool.GetQueueSize(), 1u);
    gate.Open();
    for (const auto& event : done) EXPECT_TRUE(WaitSignalled(event));
    EXPECT_EQ(pool.GetIdleWaitTimeout(), INFINITE);
    EXPECT_EQ(pool.GetThreadCount(), 2u);
    EXPECT_EQ(pool.stops.Get(), 0u);
}

TEST(ThreadpoolGrowth, SubmitterBlocksWhileTheQueueIsFull) {
    ThreadpoolDynamic pool("B", 1, 1, 1, nullptr);
    ASSERT_EQ(pool.start(), 1);
    Gate gate;
    threadwork_ptr_t running = gate.MakeWork();
    threadwork_ptr_t queued = gate.MakeWork();
    threadwork_ptr_t blocked = gate.MakeWork();
    pool.submitwork(running);
    ASSERT_TRUE(gate.started.WaitFor(1));
    pool.submitwork(queued);  // fills the queue
    ASSERT_EQ(pool.GetQueueSize(), 1u);

    std::atomic<bool> returned{false};
    std::thread submitter([&] {
        pool.submitwork(blocked);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned);
    EXPECT_EQ(pool.GetQueueSize(), 1u);

    gate.Open();  // the thread takes the queued work and frees the slot
    submitter.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(WaitSignalled(blocked->GetCompletionEvent()));
    EXPECT_TRUE(WaitSignalled(queued->GetCompletionEvent()));
}

// Throws what the test asks for.
class ThrowingWork : public ywCore::threadwork {
public:
    explicit ThrowingWork(bool endThread) : threadwork("thrower"), m_endThread(endThread) {}
    void execute() override {
        if (m_endThread) throw ywCore::thread_shutdown_exception();
        throw std::runtime_error("work failed");
    }

private:
    bool m_endThread;
};

TEST(ThreadpoolGrowth, WorkThatThrowsIsCompletedAndThePoolGoesOn) {
    zvtest::StartLogCapture();
    ObservedPool pool("E", 1, 1, 10, nullptr);
    ASSERT_EQ(pool.start(), 1);

    auto failing = std::make_shared<ThrowingWork>(false);
    pool.submitwork(failing);
    EXPECT_TRUE(WaitSignalled(failing->GetCompletionEvent()));
    EXPECT_FALSE(zvtest::LinesContaining("work failed").empty());
    EXPECT_EQ(pool.GetThreadCount(), 1u);

    auto next = std::make_shared<ThreadWorkFunc_t>("next", nullptr);
    pool.submitwork(next);
    EXPECT_TRUE(WaitSignalled(next->GetCompletionEvent()));
    EXPECT_EQ(pool.stops.Get(), 0u);
}

TEST(ThreadpoolGrowth, ThreadShutdownExceptionEndsOnlyItsThread) {
    zvtest::StartLogCapture();
    ObservedPool pool("X", 1, 1, 10, nullptr);
    ASSERT_EQ(pool.start(), 1);

    auto ender = std::make_shared<ThrowingWork>(true);
    pool.submitwork(ender);
    ASSERT_TRUE(pool.stops.WaitFor(1));
    ASSERT_TRUE(
        zvtest::WaitUntil([&] { return pool.GetThreadCount() == 0; }, pool_test::kPatience));
    EXPECT_FALSE(IsSignalled(ender->GetCompletionEvent()));
    // The thread ended without the line of a loop that saw its events.
    EXPECT_TRUE(zvtest::LinesContaining("shutdown thread ID [").empty());
    EXPECT_EQ(zvtest::LinesContaining("Thread finishing [X]").size(), 1u);

    // The next submission brings a new thread.
    auto next = std::make_shared<ThreadWorkFunc_t>("next", nullptr);
    pool.submitwork(next);
    EXPECT_TRUE(WaitSignalled(next->GetCompletionEvent()));
    EXPECT_EQ(pool.GetThreadCount(), 1u);
}

TEST(ThreadpoolGrowth, NamedWorksAndPoolsLogTheirStartAndEnd) {
    zvtest::StartLogCapture();
    {
        ywCore::ThreadpoolDynamic pool("Named", 1, 1, 10, nullptr);
        ASSERT_EQ(pool.start(), 1);
        auto named = std::make_shared<ThreadWorkFunc_t>("job", nullptr);
        auto unnamed = std::make_shared<ThreadWorkFunc_t>("", nullptr);
        pool.submitwork(named);
        pool.submitwork(unnamed);
        ASSERT_TRUE(WaitSignalled(unnamed->GetCompletionEvent()));
        ASSERT_TRUE(pool.shutdown(pool_test::kPatienceMs));
    }
    EXPECT_EQ(zvtest::LinesContaining("Work [job] starting in [Named]").size(), 1u);
    EXPECT_EQ(zvtest::LinesContaining("Work [job] finishing in [Named]").size(), 1u);
    EXPECT_EQ(zvtest::LinesContaining("Work [").size(), 2u);
    EXPECT_EQ(zvtest::LinesContaining("Thread starting [Named]").size(), 1u);
    EXPECT_EQ(zvtest::LinesContaining("Thread finishing [Named]").size(), 1u);

    zvtest::ClearLog();
    {
        ywCore::ThreadpoolDynamic pool("", 1, 1, 10, nullptr);
        ASSERT_EQ(pool.start(), 1);
        ASSERT_TRUE(pool.shutdown(pool_test::kPatienceMs));
    }
    EXPECT_TRUE(zvtest::LinesContaining("Thread starting [").empty());
    EXPECT_TRUE(zvtest::LinesContaining("Thread finishing [").empty());
}

// Wake-ups of waiting threads made by sets on the thread that counts.
thread_local bool t_countWakes = false;
std::atomic<int> g_submitWakes{0};
void CountSubmitWake(neosmart::neosmart_event_t) {
    if (t_countWakes) ++g_submitWakes;
}

TEST(ThreadpoolGrowth, OneQueuedWorkWakesOneIdleThread) {
    ywCore::ThreadpoolDynamic pool("W", 4, 4, 100, nullptr);
    ASSERT_EQ(pool.start(), 4);
    neosmart::detail::SetWakeObserver(&CountSubmitWake);
    int most = 0;
    for (int i = 0; i < 20; ++i) {
        auto work = std::make_shared<ThreadWorkFunc_t>("", [](event_handle_t) {});
        g_submitWakes = 0;
        t_countWakes = true;
        pool.submitwork(work);
        t_countWakes = false;
        most = std::max(most, g_submitWakes.load());
        ASSERT_TRUE(WaitSignalled(work->GetCompletionEvent()));
    }
    neosmart::detail::SetWakeObserver(nullptr);
    ASSERT_TRUE(pool.shutdown(pool_test::kPatienceMs));
    // The other idle threads sleep on: none of them wakes only to find the
    // queue empty.
    EXPECT_EQ(most, 1);
}

// Pool threads carry the pool's name (the kernel keeps 15 characters), so
// that /proc tells the pools of a process apart.
TEST(ThreadpoolGrowth, PoolThreadsCarryThePoolsName) {
    const struct {
        const char* pool;
        const char* thread;
    } cases[] = {{"ProvTE", "ProvTE"}, {"AVeryLongPoolName", "AVeryLongPoolNa"}};
    for (const auto& c : cases) {
        ywCore::ThreadpoolDynamic pool(c.pool, 1, 1, 10, nullptr);
        ASSERT_EQ(pool.start(), 1);
        std::string seen;
        auto work = std::make_shared<ThreadWorkFunc_t>("", [&seen](event_handle_t) {
            char name[16] = {};
            ::pthread_getname_np(::pthread_self(), name, sizeof name);
            seen = name;
        });
        pool.submitwork(work);
        ASSERT_TRUE(WaitSignalled(work->GetCompletionEvent()));
        ASSERT_TRUE(pool.shutdown(pool_test::kPatienceMs));
        EXPECT_EQ(seen, c.thread) << c.pool;
    }
}

}  // namespace
