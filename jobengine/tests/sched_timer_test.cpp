// The scheduler timer: expiries at and after their time, re-arming and
// disarming, the states before Initialize and after close, a repeated
// Initialize, a close that waits for a running callback, SIGUSR2 signals
// that are not the timer's own, and expiries that reach only its thread.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jobengine/records/TimeText.h"
#include "jobengine/sched/Timer.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_until.h"

namespace {

using JobEngine::Datetime_t;
using JobEngine::now_datetime;
using JobEngine::Scheduler::Timer;
using namespace std::chrono_literals;

// Counts the lines of /proc/self/<file> that start with the prefix.
int TimerProcLines(const std::string& file, const std::string& prefix) {
    std::ifstream in("/proc/self/" + file);
    int count = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, prefix.size(), prefix) == 0) ++count;
    }
    return count;
}

int TimerThreadCount() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 8, "Threads:") == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

// Whether SIGUSR2 is pending for the process as a whole.
bool TimerSignalPending() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 7, "ShdPnd:") == 0) {
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask & (1ull << (SIGUSR2 - 1))) != 0;
        }
    }
    return false;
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
    EXPECT_EQ(0, TimerProcLines("timers", "ID:"));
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
    EXPECT_EQ(1, TimerProcLines("timers", "ID:"));
    EXPECT_EQ(threads + 1, TimerThreadCount());
    timer.Initialize();
    EXPECT_EQ(1, TimerProcLines("timers", "ID:"));
    EXPECT_EQ(threads + 1, TimerThreadCount());
    timer.close();
    EXPECT_EQ(0, TimerProcLines("timers", "ID:"));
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

// The expiry goes to the timer's thread alone: a thread that left SIGUSR2
// unblocked (a library's, say) is never chosen to take it, which would end
// the process. In a child of its own, so that such an end fails the test.
TEST_F(TimerTest, AnExpiryWithAThreadThatDoesNotBlockSigusr2DoesNotEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::mutex lock;
            std::condition_variable changed;
            bool done = false;
            std::thread open([&] {
                sigset_t usr2;
                sigemptyset(&usr2);
                sigaddset(&usr2, SIGUSR2);
                ::pthread_sigmask(SIG_UNBLOCK, &usr2, nullptr);
                std::unique_lock<std::mutex> guard(lock);
                changed.wait(guard, [&] { return done; });
            });
            timer.Initialize();
            const bool fired = timer.set(now_datetime()) && WaitFired(1, 2000ms);
            {
                std::lock_guard<std::mutex> guard(lock);
                done = true;
            }
            changed.notify_all();
            open.join();
            timer.close();
            std::_Exit(fired ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(TimerTest, ASigusr2SentByAProcessIsNoExpiry) {
    timer.Initialize();
    ASSERT_EQ(0, ::kill(::getpid(), SIGUSR2));
    // Taken by the timer's thread and dropped.
    ASSERT_TRUE(zvtest::WaitUntil([] { return !TimerSignalPending(); }));
    const sigval value{};
    ASSERT_EQ(0, ::sigqueue(::getpid(), SIGUSR2, value));
    ASSERT_TRUE(zvtest::WaitUntil([] { return !TimerSignalPending(); }));
    // The thread still takes the timer's own expiry, and only that one ran.
    ASSERT_TRUE(timer.set(now_datetime()));
    ASSERT_TRUE(WaitFired(1, 2000ms));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(1u, Fired().size());
}

}  // namespace
