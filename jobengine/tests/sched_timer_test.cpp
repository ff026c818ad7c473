// The scheduler timer: expiries at and after their time, re-arming and
// disarming, the states before Initialize and after close, a repeated
// Initialize, a close that waits for a running callback, a close right after
// an expiry that another thread's disarm took back, and a step of the
// wall clock (through the scheduler's clock seam), which wakes the clock
// callback and leaves the expiry at its wall-clock time.
#include <gtest/gtest.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jobengine/records/TimeText.h"
#include "jobengine/sched/NextExecution.h"
#include "jobengine/sched/Timer.h"
#include "jobengine/tests/sched_timer_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_until.h"

namespace {

using JobEngine::Datetime_t;
using JobEngine::now_datetime;
using JobEngine::Scheduler::Timer;
using namespace std::chrono_literals;

int TimerThreadCount() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 8, "Threads:") == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

// The test's wall clock: the real one moved by an offset.
std::atomic<Datetime_t> g_clockOffset{0};
Datetime_t SteppedClock() {
    return now_datetime() + g_clockOffset.load();
}

class TimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        zvtest::StartLogCapture();
        timer.set_callback([this](const Datetime_t& when) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_fired.push_back(when);
        });
    }
    std::vector<Datetime_t> Fired() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_fired;
    }
    bool WaitFired(std::size_t count, std::chrono::milliseconds deadline = 5000ms) {
        return zvtest::WaitUntil([&] { return Fired().size() >= count; }, deadline);
    }

    Timer timer;

private:
    std::mutex m_lock;
    std::vector<Datetime_t> m_fired;
};

TEST_F(TimerTest, ATimeThatHasComeFiresAtOnceWithTheWakeUpTime) {
    timer.Initialize();
    ASSERT_TRUE(timer.valid());
    const Datetime_t now = now_datetime();
    const Datetime_t cases[] = {now - 86400, now - 1, now, std::numeric_limits<Datetime_t>::min()};
    std::size_t expected = 0;
    for (const Datetime_t when : cases) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(timer.set(when));
        ASSERT_TRUE(WaitFired(++expected, 2000ms));
        EXPECT_GE(Fired().back(), now);
        EXPECT_LE(Fired().back(), now_datetime());
    }
}

TEST_F(TimerTest, ALaterArmingReplacesTheFirst) {
    timer.Initialize();
    // An hour away, replaced by now: it fires at once.
    ASSERT_TRUE(timer.set(now_datetime() + 3600));
    ASSERT_TRUE(timer.set(now_datetime()));
    ASSERT_TRUE(WaitFired(1, 2000ms));
    // A second away, replaced by an hour: nothing when the second has passed.
    const Datetime_t soon = now_datetime() + 1;
    ASSERT_TRUE(timer.set(soon));
    ASSERT_TRUE(timer.set(soon + 3600));
    EXPECT_FALSE(WaitFired(2, 2200ms));
}

TEST_F(TimerTest, DisarmPreventsThePendingExpiry) {
    timer.Initialize();
    ASSERT_TRUE(timer.set(now_datetime() + 1));
    ASSERT_TRUE(timer.disarm());
    EXPECT_FALSE(WaitFired(1, 2200ms));
    // Still working: the next arming fires.
    ASSERT_TRUE(timer.set(now_datetime()));
    EXPECT_TRUE(WaitFired(1, 2000ms));
    EXPECT_EQ(1u, Fired().size());
}

TEST_F(TimerTest, BeforeInitializeAndAfterCloseNothingArmsAndNothingIsLogged) {
    EXPECT_FALSE(timer.valid());
    EXPECT_FALSE(timer.set(now_datetime()));
    EXPECT_TRUE(timer.disarm());
    timer.close();

    timer.Initialize();
    EXPECT_TRUE(timer.valid());
    timer.close();
    EXPECT_FALSE(timer.valid());
    EXPECT_FALSE(timer.set(now_datetime()));
    EXPECT_TRUE(timer.disarm());
    EXPECT_TRUE(schedtest::TimerFds().empty());
    EXPECT_TRUE(zvtest::LogTexts().empty());
    EXPECT_TRUE(Fired().empty());

    // A new timer and thread, with the callback kept.
    timer.Initialize();
    ASSERT_TRUE(timer.set(now_datetime()));
    EXPECT_TRUE(WaitFired(1, 2000ms));
}

TEST_F(TimerTest, ASecondInitializeMakesNoSecondTimerOrThread) {
    // A thread started and joined first: a runtime that adds a helper
    // thread of its own with the process's first new thread (the thread
    // sanitizer does) has it before the count is taken.
    std::thread([] {}).join();
    const int threads = TimerThreadCount();
    timer.Initialize();
    EXPECT_EQ(1u, schedtest::TimerFds().size());
    EXPECT_EQ(threads + 1, TimerThreadCount());
    timer.Initialize();
    EXPECT_EQ(1u, schedtest::TimerFds().size());
    EXPECT_EQ(threads + 1, TimerThreadCount());
    timer.close();
    EXPECT_TRUE(schedtest::TimerFds().empty());
    EXPECT_EQ(threads, TimerThreadCount());
}

TEST_F(TimerTest, CloseDuringTheCallbackWaitsForItToReturn) {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false, release = false;
    std::atomic<bool> finished{false};
    timer.set_callback([&](const Datetime_t&) {
        std::unique_lock<std::mutex> guard(lock);
        entered = true;
        changed.notify_all();
        changed.wait_for(guard, 10s, [&] { return release; });
        // Arming during the shut-down does not block it.
        timer.set(now_datetime() + 3600);
        finished = true;
    });
    timer.Initialize();
    ASSERT_TRUE(timer.set(now_datetime()));
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, 5s, [&] { return entered; }));
    }
    std::atomic<bool> finishedWhenClosed{false}, closed{false};
    std::thread closer([&] {
        timer.close();
        finishedWhenClosed = finished.load();
        closed = true;
    });
    // close has had time to return, if it did not wait.
    std::this_thread::sleep_for(100ms);
    {
        std::lock_guard<std::mutex> guard(lock);
        release = true;
    }
    changed.notify_all();
    closer.join();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(finishedWhenClosed);
    EXPECT_FALSE(timer.valid());
}

// An arming or disarming from another thread may land between the timer
// thread's wake-up and its read of the expiry, which it then takes back: the
// thread must go back to waiting, where a close still reaches it, instead
// of blocking in the read until a next expiry that may never come.
TEST_F(TimerTest, ADisarmRightAfterAnExpiryLeavesCloseWorking) {
    // Each round ends in the race's window often enough for a few rounds to
    // find a thread that cannot be closed.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        timer.Initialize();
        const auto end = std::chrono::steady_clock::now() + 200ms;
        while (std::chrono::steady_clock::now() < end) {
            ASSERT_TRUE(timer.set(now_datetime() - 1));
            ASSERT_TRUE(timer.disarm());
        }
        const std::vector<int> fds = schedtest::TimerFds();
        ASSERT_EQ(1u, fds.size());
        std::atomic<bool> closed{false};
        std::thread closer([&] {
            timer.close();
            closed = true;
        });
        const bool closedInTime = zvtest::WaitUntil([&] { return closed.load(); }, 2000ms);
        if (!closedInTime) {
            // Frees a thread stuck in its read, so that the test can end.
            itimerspec soon{};
            soon.it_value.tv_nsec = 1;
            ::timerfd_settime(fds.front(), 0, &soon, nullptr);
        }
        closer.join();
        ASSERT_TRUE(closedInTime);
    }
}

// A step of the wall clock wakes the clock callback; an arming for a
// wall-clock time follows the clock: stepped forward, the time comes that
// much sooner (neither at once nor at its old distance).
TEST_F(TimerTest, AClockStepWakesTheClockCallbackAndTheExpiryFollowsTheClock) {
    const JobEngine::WallClockSource_t previous = JobEngine::SetNextExecutionClock(&SteppedClock);
    g_clockOffset = 0;
    std::atomic<int> steps{0};
    timer.set_clock_callback([&] { ++steps; });
    timer.Initialize();
    const Datetime_t when = JobEngine::scheduler_now() + 100;
    ASSERT_TRUE(timer.set(when));
    EXPECT_GT(schedtest::TimerRemaining(), 98s);

    g_clockOffset = 60;
    Timer::NotifyClockSetForTests();
    ASSERT_TRUE(zvtest::WaitUntil([&] { return steps.load() == 1; }));
    // Armed again for the same wall-clock time, as the job queue does.
    ASSERT_TRUE(timer.set(when));
    EXPECT_LT(schedtest::TimerRemaining(), 41s);
    EXPECT_GT(schedtest::TimerRemaining(), 38s);
    EXPECT_TRUE(Fired().empty());

    timer.close();
    Timer::NotifyClockSetForTests();
    EXPECT_EQ(1, steps.load());
    g_clockOffset = 0;
    JobEngine::SetNextExecutionClock(previous);
}

}  // namespace
