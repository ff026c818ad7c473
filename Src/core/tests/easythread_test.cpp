#include "core/threading/EasyThread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/errors/exceptions.h"
#include "log_capture.h"

namespace {

using ywCore::EasyThreadImpl;
using ywCore::event_handle_t;
using ywCore::IEasyThread;

constexpr auto kPatience = std::chrono::seconds(10);

struct Call {
    DWORD result;
    IEasyThread::counter_t counter;
};

// An easy thread whose hooks record their calls and can be held inside
// OnWakeup until the test releases them.
class ProbeThread : public EasyThreadImpl {
public:
    explicit ProbeThread(std::string name = "Probe") : name_(std::move(name)) {}
    // The hooks use this object's members: stop before they go away.
    ~ProbeThread() override {
        holdInWakeup = false;
        Release();
        StopThread(10000);
    }

    // Timeouts per cycle; unset entries use the wake interval.
    std::function<DWORD(counter_t)> timeoutFor;
    // Extra work inside OnWakeup (may throw).
    std::function<void(DWORD, counter_t)> onWakeupAction;
    std::function<void()> onStartAction;
    std::function<DWORD(std::vector<event_handle_t>&, counter_t)> waitHandles;
    std::atomic<bool> holdInWakeup{false};

    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

    // Waits until at least n OnWakeup calls have begun.
    bool WaitForWakeups(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kPatience, [&] { return wakeups_.size() >= n; });
    }
    bool WaitForTimeouts(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kPatience, [&] { return timeouts_.size() >= n; });
    }
    bool WaitForStop() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kPatience, [&] { return !stops_.empty(); });
    }
    std::vector<Call> Wakeups() {
        std::lock_guard<std::mutex> lock(mutex_);
        return wakeups_;
    }
    std::vector<Call> Stops() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stops_;
    }
    std::vector<DWORD> Timeouts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return timeouts_;
    }
    int Starts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return starts_;
    }

protected:
    utf_string GetThreadName() override { return name_; }
    void OnStart() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++starts_;
        }
        if (onStartAction) onStartAction();
    }
    void OnWakeup(DWORD result, counter_t counter) override {
        std::unique_lock<std::mutex> lock(mutex_);
        wakeups_.push_back({result, counter});
        cv_.notify_all();
        if (holdInWakeup) {
            cv_.wait(lock, [&] { return released_; });
            released_ = false;
        }
        lock.unlock();
        if (onWakeupAction) onWakeupAction(result, counter);
    }
    void OnStop(DWORD result, counter_t counter) override {
        std::lock_guard<std::mutex> lock(mutex_);
        stops_.push_back({result, counter});
        cv_.notify_all();
    }
    DWORD GetWaitTimeout(counter_t counter) override {
        const DWORD timeout =
            timeoutFor ? timeoutFor(counter) : EasyThreadImpl::GetWaitTimeout(counter);
        std::lock_guard<std::mutex> lock(mutex_);
        timeouts_.push_back(timeout);
        cv_.notify_all();
        return timeout;
    }
    DWORD GetWaitHandles(std::vector<event_handle_t>& handles, counter_t counter) override {
        const DWORD index = EasyThreadImpl::GetWaitHandles(handles, counter);
        if (waitHandles) return waitHandles(handles, counter);
        return index;
    }

private:
    const std::string name_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
    int starts_ = 0;
    std::vector<Call> wakeups_;
    std::vector<Call> stops_;
    std::vector<DWORD> timeouts_;
};

bool IsSignalled(const event_handle_t& handle) {
    return ywCore::WaitForSingleEvent(handle, 0) == 0;
}

class EasyThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        zvtest::StartLogCapture(ywCore::logger::verbose);
    }
};

TEST_F(EasyThreadTest, StartWhileRunningReturnsFalseAndStopJoins) {
    ProbeThread t;
    // The thread carries its name, for /proc and top.
    std::string threadName;
    t.onStartAction = [&threadName] {
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        threadName = name;
    };
    EXPECT_EQ(t.GetInterval(), 30000u);
    EXPECT_EQ(t.GetThreadId(), 0u);
    ASSERT_TRUE(t.StartThread());
    const auto id = t.GetThreadId();
    EXPECT_NE(id, 0u);
    EXPECT_EQ(t.GetLastThreadId(), id);
    EXPECT_TRUE(t.IsStarted());
    EXPECT_TRUE(t.IsRunning());
    EXPECT_FALSE(t.StartThread());
    EXPECT_TRUE(t.IsStarted());
    EXPECT_EQ(t.GetLastThreadId(), id);

    EXPECT_EQ(t.StopThread(5000), 0u);
    EXPECT_FALSE(t.IsRunning());
    EXPECT_FALSE(t.IsStarted());
    EXPECT_EQ(t.GetThreadId(), 0u);
    EXPECT_EQ(t.GetLastThreadId(), id);
    EXPECT_TRUE(IsSignalled(t.GetShutdownEvent()));

    const std::string idText = ywCore::ThreadIdToText(id);
    EXPECT_EQ(
        zvtest::LinesContaining("requesting thread [" + idText + "] to shutdown, wait [5000] ms")
            .size(),
        1u);
    EXPECT_EQ(zvtest::LinesContaining("thread [" + idText + "] completed after [").size(), 1u);
    EXPECT_EQ(zvtest::LinesContaining("Thread starting [Probe]").size(), 1u);
    EXPECT_EQ(zvtest::LinesContaining("Thread finishing [Probe]").size(), 1u);
    EXPECT_EQ(threadName, "Probe");
    const auto stops = t.Stops();
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].result, 0u);
    EXPECT_EQ(zvtest::LinesContaining("shutdown was signaled [0], counter [0].").size(), 1u);
}

TEST_F(EasyThreadTest, ThreadIdText) {
    EXPECT_EQ(ywCore::ThreadIdToText(0), "{Not-any-thread}");
    EXPECT_EQ(ywCore::ThreadIdToText(0x7f00abcdef12ULL), "7f00abcdef12");
}

TEST_F(EasyThreadTest, StopOfANeverStartedThreadIsSilentAndStartResetsTheShutdownEvent) {
    ProbeThread t;
    zvtest::ClearLog();
    EXPECT_EQ(t.StopThread(100), 0u);
    EXPECT_TRUE(zvtest::CapturedLog().empty());
    EXPECT_TRUE(IsSignalled(t.GetShutdownEvent()));

    t.holdInWakeup = true;
    ASSERT_TRUE(t.StartThread());
    EXPECT_FALSE(IsSignalled(t.GetShutdownEvent()));
    t.Wakeup();
    ASSERT_TRUE(t.WaitForWakeups(1));  // the loop runs
    EXPECT_EQ(t.Starts(), 1);
}

TEST_F(EasyThreadTest, WakeupsMadeWhileBusyCoalesceIntoOne) {
    ProbeThread t;
    t.holdInWakeup = true;
    // Cycle 2 only polls, so a second pending wake-up would show as result 1.
    t.timeoutFor = [](IEasyThread::counter_t c) { return c == 2 ? DWORD{0} : INFINITE; };
    ASSERT_TRUE(t.StartThread());
    t.Wakeup();
    ASSERT_TRUE(t.WaitForWakeups(1));  // held in the first OnWakeup
    t.Wakeup();
    t.Wakeup();
    t.Wakeup();
    t.Release();
    ASSERT_TRUE(t.WaitForWakeups(2));
    t.Release();
    ASSERT_TRUE(t.WaitForWakeups(3));
    t.holdInWakeup = false;
    t.Release();
    const auto calls = t.Wakeups();
    EXPECT_EQ(calls[0].result, 1u);
    EXPECT_EQ(calls[0].counter, 0u);
    EXPECT_EQ(calls[1].result, 1u);
    EXPECT_EQ(calls[1].counter, 1u);
    EXPECT_EQ(calls[2].result, WAIT_TIMEOUT);
    EXPECT_EQ(calls[2].counter, 2u);
}

TEST_F(EasyThreadTest, WakeupWhileNoThreadRunsStaysPending) {
    ProbeThread t;
    t.Wakeup();
    ASSERT_TRUE(t.StartThread());
    ASSERT_TRUE(t.WaitForWakeups(1));
    EXPECT_EQ(t.Wakeups()[0].result, 1u);
    EXPECT_EQ(t.Wakeups()[0].counter, 0u);
}

TEST_F(EasyThreadTest, ShutdownAndWakeupTogetherEndWithoutOnWakeup) {
    ProbeThread t;
    t.holdInWakeup = true;
    ASSERT_TRUE(t.StartThread());
    t.Wakeup();
    ASSERT_TRUE(t.WaitForWakeups(1));
    t.Wakeup();
    DWORD stopResult = 1234;
    std::thread stopper([&] { stopResult = t.StopThread(10000); });
    ASSERT_EQ(ywCore::WaitForSingleEvent(t.GetShutdownEvent(), 10000), 0u);
    t.holdInWakeup = false;
    t.Release();
    stopper.join();
    EXPECT_EQ(stopResult, 0u);
    EXPECT_EQ(t.Wakeups().size(), 1u);
    const auto stops = t.Stops();
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].result, 0u);
    EXPECT_EQ(stops[0].counter, 1u);
}

TEST_F(EasyThreadTest, StopThatTimesOutReports258AndTheErrorLine) {
    ProbeThread t;
    t.holdInWakeup = true;
    ASSERT_TRUE(t.StartThread());
    t.Wakeup();
    ASSERT_TRUE(t.WaitForWakeups(1));

    EXPECT_EQ(t.StopThread(20), WAIT_TIMEOUT);
    const auto lines = zvtest::LinesContaining("failed to shutdown thread [");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ywCore::logger::error);
    const std::string prefix =
        "failed to shutdown thread [" + ywCore::ThreadIdToText(t.GetLastThreadId()) + "] after [";
    EXPECT_EQ(lines[0].text.rfind(prefix, 0), 0u) << lines[0].text;
    const std::string tail =
        "] s, wait [20] ms, error [0x102] " + ywCore::GetErrorMessage(WAIT_TIMEOUT);
    ASSERT_GE(lines[0].text.size(), tail.size());
    EXPECT_EQ(lines[0].text.substr(lines[0].text.size() - tail.size()), tail) << lines[0].text;
    EXPECT_TRUE(t.IsRunning());
    EXPECT_FALSE(t.StartThread());
    EXPECT_NE(t.GetThreadId(), 0u);  // still held

    t.holdInWakeup = false;
    t.Release();
    EXPECT_EQ(t.StopThread(10000), 0u);
    EXPECT_FALSE(t.IsRunning());
}

TEST_F(EasyThreadTest, IdleCyclesTimeOutWith258AndTheCounterCountsUp) {
    ProbeThread t;
    EXPECT_EQ(t.SetInterval(1), 30000u);
    EXPECT_EQ(t.GetInterval(), 1u);
    ASSERT_TRUE(t.StartThread());
    ASSERT_TRUE(t.WaitForWakeups(3));
    ASSERT_EQ(t.StopThread(10000), 0u);
    const auto calls = t.Wakeups();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].result, WAIT_TIMEOUT);
        EXPECT_EQ(calls[i].counter, i);
    }
    EXPECT_EQ(t.Stops()[0].counter, calls.size());
}

TEST_F(EasyThreadTest, NewIntervalAppliesFromTheNextCycle) {
    ProbeThread t;
    ASSERT_TRUE(t.StartThread());
    ASSERT_TRUE(t.WaitForTimeouts(1));  // the first cycle waits 30000 ms
    EXPECT_EQ(t.SetInterval(2), 30000u);
    t.Wakeup();
    ASSERT_TRUE(t.WaitForWakeups(2));
    ASSERT_EQ(t.StopThread(10000), 0u);
    const auto timeouts = t.Timeouts();
    ASSERT_GE(timeouts.size(), 2u);
    EXPECT_EQ(timeouts[0], 30000u);
    EXPECT_EQ(timeouts[1], 2u);
    EXPECT_EQ(t.Wakeups()[0].result, 1u);
    EXPECT_EQ(t.Wakeups()[1].result, WAIT_TIMEOUT);
}

TEST_F(EasyThreadTest, StopFromItsOwnHookIsRefusedAndTheLoopEnds) {
    ProbeThread t;
    t.onWakeupAction = [&](DWORD, IEasyThread::counter_t) { t.StopThread(100); };
    ASSERT_TRUE(t.StartThread());
    t.Wakeup();
    ASSERT_TRUE(t.WaitForStop());
    EXPECT_EQ(t.Wakeups().size(), 1u);
    EXPECT_EQ(t.Stops()[0].result, 0u);
    EXPECT_FALSE(zvtest::LinesContaining("trying joining itself").empty());
    EXPECT_EQ(t.StopThread(10000), 0u);
}

TEST_F(EasyThreadTest, HookExceptionsAreLoggedAndTheLoopGoesOn) {
    ProbeThread t;
    t.onStartAction = [] { throw std::runtime_error("start failed"); };
    t.onWakeupAction = [](DWORD, IEasyThread::counter_t c) {
        if (c == 0) throw std::runtime_error("wakeup failed");
    };
    t.SetInterval(1);
    ASSERT_TRUE(t.StartThread());
    ASSERT_TRUE(t.WaitForWakeups(2));
    ASSERT_EQ(t.StopThread(10000), 0u);
    EXPECT_EQ(t.Wakeups()[1].counter, 1u);
    EXPECT_EQ(zvtest::LinesContaining("start failed").size(), 1u);
    EXPECT_EQ(zvtest::LinesContaining("wakeup failed").size(), 1u);
}

TEST_F(EasyThreadTest, FailedWaitEndsTheLoopAndARestartBeginsAfresh) {
    ProbeThread t;
    t.waitHandles = [](std::vector<event_handle_t>& handles, IEasyThread::counter_t) {
        auto orphan = std::make_unique<ywCore::manualresetevent>();
        handles.push_back(orphan->GetHandle());  // its event object goes right away
        return DWORD{0};
    };
    ASSERT_TRUE(t.StartThread());
    ASSERT_TRUE(t.WaitForStop());
    ASSERT_EQ(ywCore::WaitForSingleEvent(t.GetShutdownEvent(), 10000), 0u);
    EXPECT_EQ(t.Stops()[0].result, WAIT_FAILED);
    EXPECT_EQ(t.Stops()[0].counter, 0u);
    EXPECT_TRUE(t.Wakeups().empty());
    EXPECT_EQ(zvtest::LinesContaining("shutdown was signaled [4294967295], counter [0].").size(),
              1u);

    // The ended thread is still held; a restart joins it and starts anew.
    t.waitHandles = nullptr;
    for (int i = 0; i < 1000 && t.IsRunning(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(t.StartThread());
    EXPECT_FALSE(IsSignalled(t.GetShutdownEvent()));
    t.Wakeup();
    ASSERT_TRUE(t.WaitForWakeups(1));
    EXPECT_EQ(t.Wakeups()[0].counter, 0u);
    EXPECT_EQ(t.Starts(), 2);
}

TEST_F(EasyThreadTest, EmptyNameSuppressesOnlyTheStartAndFinishLines) {
    ProbeThread t("");
    ASSERT_TRUE(t.StartThread());
    ASSERT_EQ(t.StopThread(10000), 0u);
    EXPECT_TRUE(zvtest::LinesContaining("Thread starting [").empty());
    EXPECT_TRUE(zvtest::LinesContaining("Thread finishing [").empty());
    EXPECT_EQ(zvtest::LinesContaining("shutdown was signaled [").size(), 1u);
}

TEST_F(EasyThreadTest, UnlimitedStopTimeoutDoesNotOverflow) {
    ProbeThread t;
    ASSERT_TRUE(t.StartThread());
    EXPECT_EQ(t.StopThread(DWORD_ALL_BITS), 0u);
    ASSERT_TRUE(t.StartThread());
    EXPECT_EQ(t.StopThread(INFINITE), 0u);
}

TEST_F(EasyThreadTest, ControlCallsFromManyThreadsAreSafe) {
    zvtest::StartLogCapture(ywCore::logger::error);
    ProbeThread t;
    t.SetInterval(1);
    std::atomic<bool> done{false};
    std::vector<std::thread> pokers;
    for (int i = 0; i < 3; ++i) {
        pokers.emplace_back([&] {
            while (!done) {
                t.Wakeup();
                t.SetInterval(t.GetInterval() == 1 ? 2 : 1);
                (void)t.GetThreadId();
                (void)t.GetLastThreadId();
                (void)t.IsStarted();
                (void)t.IsRunning();
                (void)ywCore::WaitForSingleEvent(t.GetShutdownEvent(), 0);
            }
        });
    }
    int started = 0;
    for (int round = 0; round < 30; ++round) {
        std::atomic<int> winners{0};
        std::vector<std::thread> starters;
        for (int i = 0; i < 3; ++i) {
            starters.emplace_back([&] {
                if (t.StartThread()) ++winners;
            });
        }
        for (auto& s : starters) s.join();
        ASSERT_EQ(winners.load(), 1) << round;
        ++started;
        ASSERT_EQ(t.StopThread(10000), 0u);
    }
    done = true;
    for (auto& p : pokers) p.join();
    EXPECT_EQ(t.Starts(), started);
    EXPECT_EQ(static_cast<int>(t.Stops().size()), started);
    EXPECT_TRUE(zvtest::CapturedLog().empty());
}

// A subclass whose hooks use its own members, stopped by its destructor
// while the thread is busy cycling.
class MemberUsingThread : public EasyThreadImpl {
public:
    explicit MemberUsingThread(std::shared_ptr<std::atomic<int>> stops) : stops_(std::move(stops)) {
        SetInterval(0);
    }
    ~MemberUsingThread() override { StopThread(10000); }

    std::atomic<std::size_t> cycles{0};

protected:
    utf_string GetThreadName() override { return "Member"; }
    void OnWakeup(DWORD, counter_t) override {
        history_.push_back(cycles.fetch_add(1));
        if (history_.size() > 64) history_.clear();
    }
    void OnStop(DWORD, counter_t) override { stops_->fetch_add(1); }

private:
    std::vector<std::size_t> history_;
    std::shared_ptr<std::atomic<int>> stops_;
};

TEST_F(EasyThreadTest, DerivedDestructorStopsTheThreadBeforeItsMembersGo) {
    zvtest::StartLogCapture(ywCore::logger::info);
    auto stops = std::make_shared<std::atomic<int>>(0);
    for (int round = 0; round < 20; ++round) {
        auto t = std::make_unique<MemberUsingThread>(stops);
        ASSERT_TRUE(t->StartThread());
        while (t->cycles.load() < 10) std::this_thread::yield();
        t.reset();
        EXPECT_EQ(stops->load(), round + 1);
    }
    EXPECT_TRUE(zvtest::LinesContaining("failed to shutdown").empty());
}

TEST_F(EasyThreadTest, StopAndTerminateAbortsWhenTheThreadDoesNotEnd) {
    EXPECT_EXIT(
        {
            ::dup2(STDERR_FILENO, STDOUT_FILENO);  // the stdout line becomes visible
            ProbeThread t;
            t.holdInWakeup = true;
            t.StartThread();
            t.Wakeup();
            t.WaitForWakeups(1);
            t.StopAndTerminate(10);
        },
        ::testing::KilledBySignal(SIGABRT),
        "ywCore::EasyThreadImpl::StopAndTerminate\\(DWORD\\) - failed to stop thread, wait "
        "code \\[258\\], terminating!\\)");
}

TEST_F(EasyThreadTest, StopAndTerminateReturnsZerosWhenTheThreadEnds) {
    ProbeThread t;
    ASSERT_TRUE(t.StartThread());
    const auto result = t.StopAndTerminate(10000);
    EXPECT_EQ(result.first, 0u);
    EXPECT_EQ(result.second, 0u);
}

}  // namespace
