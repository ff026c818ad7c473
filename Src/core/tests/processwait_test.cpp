// Waiting for and testing another process through its entry under "/proc/".
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/wait_pid.h"
#include "threads_test_log.h"

namespace {

using threads_test::LinesContaining;
using threads_test::StartLogCapture;
using ywCore::is_pid_running;
using ywCore::wait_pid;

// A child that runs until Release closes its pipe, then ends with status 0.
class BlockedChild {
public:
    BlockedChild() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(fds[1]);
            char c;
            while (::read(fds[0], &c, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(fds[0]);
        m_release = fds[1];
    }
    ~BlockedChild() {
        Release();
        Reap();
    }

    zv::pid_t pid() const { return m_pid; }
    void Release() {
        if (m_release >= 0) ::close(m_release);
        m_release = -1;
    }
    // Waits until the child has ended, leaving it unreaped.
    void WaitEndedNotReaped() {
        siginfo_t info;
        ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT);
    }
    void Reap() {
        if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    zv::pid_t m_pid = -1;
    int m_release = -1;
};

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
    BlockedChild child;
    ASSERT_GT(child.pid(), 0);
    EXPECT_EQ(wait_pid(child.pid(), 0, 100), std::make_pair(false, 258));
    EXPECT_EQ(wait_pid(child.pid(), 30, 10), std::make_pair(false, 258));
    EXPECT_EQ(LinesContaining("was not terminated, elapsed [").size(), 2u);

    EXPECT_EQ(is_pid_running(child.pid(), true), std::make_pair(true, 0));
    EXPECT_EQ(
        LinesContaining("pid [" + std::to_string(child.pid()) + "], returns [1], error code [0]")
            .size(),
        1u);
}

TEST(ProcessWaitTest, UnreapedChildStillCountsAsRunning) {
    StartLogCapture();
    BlockedChild child;
    child.Release();
    child.WaitEndedNotReaped();
    EXPECT_EQ(is_pid_running(child.pid(), false), std::make_pair(true, 0));
    EXPECT_EQ(wait_pid(child.pid(), 20, 10), std::make_pair(false, 258));

    const zv::pid_t pid = child.pid();
    child.Reap();
    EXPECT_EQ(wait_pid(pid, 1000, 10), std::make_pair(true, 0));
}

TEST(ProcessWaitTest, EndDuringTheWaitIsSeen) {
    StartLogCapture();
    BlockedChild child;
    const zv::pid_t pid = child.pid();
    std::thread ender([&] {
        child.Release();
        child.Reap();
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
