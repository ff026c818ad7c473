// Waiting for and testing another process through its entry under "/proc/".
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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
