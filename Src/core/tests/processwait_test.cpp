// Waiting for and testing another process through its entry under "/proc/".
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/process/wait_pid.h"
#include "fork_harness.h"
#include "log_capture.h"

namespace {

using ywCore::is_pid_running;
using ywCore::wait_pid;
using zvtest::LinesContaining;
using zvtest::StartLogCapture;

using fork_harness::Gate;

// Waits until the child has ended, leaving it unreaped.
void WaitEndedNotReaped(zv::pid_t pid) {
    siginfo_t info;
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
}

// One number that a forked child writes and the parent reads afterwards.
class SharedNumber {
public:
    SharedNumber()
        : m_value(static_cast<long*>(::mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE,
                                            MAP_SHARED | MAP_ANONYMOUS, -1, 0))) {}
    ~SharedNumber() {
        if (Valid()) ::munmap(m_value, sizeof(long));
    }
    SharedNumber(const SharedNumber&) = delete;
    SharedNumber& operator=(const SharedNumber&) = delete;
    bool Valid() const { return m_value != MAP_FAILED; }
    void Set(long value) { __atomic_store_n(m_value, value, __ATOMIC_SEQ_CST); }
    long Get() const { return __atomic_load_n(m_value, __ATOMIC_SEQ_CST); }

private:
    long* m_value;
};

long ProcessCpuMs() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

void Reap(zv::pid_t pid) {
    ::waitpid(pid, nullptr, 0);
}

TEST(ProcessWaitTest, MissingProcessHasEndedButIsNotRunning) {
    for (const zv::pid_t pid : {-5, 0, 0x3FFFFFF0}) {
        SCOPED_TRACE(pid);
        StartLogCapture();
        EXPECT_EQ(wait_pid(pid, 1000, 10), std::make_pair(true, 0));
        EXPECT_EQ(
            LinesContaining("process pid [" + std::to_string(pid) + "] was terminated").size(), 1u);

        EXPECT_EQ(is_pid_running(pid, false), std::make_pair(false, 2));
        EXPECT_EQ(LinesContaining("failed, pid [" + std::to_string(pid) +
                                  "], error [2] : No such file or directory")
                      .size(),
                  1u);
        // Logging off: no outcome line.
        EXPECT_TRUE(LinesContaining("returns [").empty());
    }
}

TEST(ProcessWaitTest, RunningProcessTimesOut) {
    StartLogCapture();
    Gate gate;
    const zv::pid_t pid = gate.Fork(0);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_pid(pid, 0, 100), std::make_pair(false, 258));
    EXPECT_EQ(wait_pid(pid, 30, 10), std::make_pair(false, 258));
    EXPECT_EQ(LinesContaining("was not terminated, elapsed [").size(), 2u);

    EXPECT_EQ(is_pid_running(pid, true), std::make_pair(true, 0));
    EXPECT_EQ(
        LinesContaining("pid [" + std::to_string(pid) + "], returns [1], error code [0]").size(),
        1u);
    gate.Open();
    Reap(pid);
}

TEST(ProcessWaitTest, UnreapedChildStillCountsAsRunning) {
    StartLogCapture();
    Gate gate;
    const zv::pid_t pid = gate.Fork(0);
    ASSERT_GT(pid, 0);
    gate.Open();
    WaitEndedNotReaped(pid);
    EXPECT_EQ(is_pid_running(pid, false), std::make_pair(true, 0));
    EXPECT_EQ(wait_pid(pid, 20, 10), std::make_pair(false, 258));

    Reap(pid);
    EXPECT_EQ(wait_pid(pid, 1000, 10), std::make_pair(true, 0));
}

TEST(ProcessWaitTest, EndDuringTheWaitIsSeen) {
    StartLogCapture();
    Gate gate;
    const zv::pid_t pid = gate.Fork(0);
    ASSERT_GT(pid, 0);
    std::thread ender([&] {
        gate.Open();
        Reap(pid);
    });
    EXPECT_EQ(wait_pid(pid, 10000, 10), std::make_pair(true, 0));
    ender.join();
}

// Intervals whose microseconds no clock duration holds (the product with
// 1000 wraps, or passes the signed range) must still put the waiting thread
// to sleep. A forked waiter watches the test process, which lives on, and is
// ended at a deadline; the CPU time it used shows whether it slept or spun.
TEST(ProcessWaitTest, HugeIntervalsSleepInsteadOfSpinning) {
    constexpr std::chrono::milliseconds kWindow(600);
    const DWORD allBits = ~static_cast<DWORD>(0);
    const struct {
        DWORD total;
        DWORD poll;
    } cases[] = {{allBits, allBits}, {10000000000000000UL, 10000000000000000UL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.poll);
        const zv::pid_t watched = ::getpid();
        // What starting the child costs (far more under the sanitizers)
        // is left out: only the CPU time from the start of the wait counts.
        SharedNumber atStart;
        ASSERT_TRUE(atStart.Valid());
        atStart.Set(-1);
        const auto outcome = fork_harness::RunInChildWithin(kWindow, [&] {
            atStart.Set(ProcessCpuMs());
            const auto result = wait_pid(watched, c.total, c.poll);
            return "the wait returned (" + std::to_string(result.first) + ", " +
                   std::to_string(result.second) + ")";
        });
        EXPECT_TRUE(outcome.timedOut) << outcome.report;
        ASSERT_GE(atStart.Get(), 0) << "the child never began to wait";
        const long cpuMs =
            (outcome.usage.ru_utime.tv_sec + outcome.usage.ru_stime.tv_sec) * 1000L +
            (outcome.usage.ru_utime.tv_usec + outcome.usage.ru_stime.tv_usec) / 1000L -
            atStart.Get();
        // Asleep, the waiter uses next to nothing; spinning, most of the window.
        EXPECT_LT(cpuMs, kWindow.count() / 4) << "CPU time in ms";
    }
}

TEST(ProcessWaitTest, OwnProcessRunsAndNeverEnds) {
    StartLogCapture();
    EXPECT_EQ(is_pid_running(::getpid(), true), std::make_pair(true, 0));
    EXPECT_EQ(
        LinesContaining("pid [" + std::to_string(::getpid()) + "], returns [1], error code [0]")
            .size(),
        1u);
    EXPECT_EQ(wait_pid(::getpid(), 20, 10), std::make_pair(false, 258));
}

}  // namespace
