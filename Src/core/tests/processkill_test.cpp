// Ending another process by its id, with SIGKILL after a wait when SIGTERM
// does not end it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "core/process/kill.h"
#include "fork_harness.h"
#include "log_capture.h"

namespace {

using ywCore::kill_with_escalation;
using zvtest::LinesContaining;
using zvtest::StartLogCapture;

// A child that waits to be signalled: SIGTERM ends it, or is ignored with
// ignoreTerm. Returns once the child has its dispositions in place.
zv::pid_t StartWaitingChild(bool ignoreTerm) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
    const zv::pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGTERM, ignoreTerm ? SIG_IGN : SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    while (pid > 0 && ::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    return pid;
}

// Reaps the child as soon as it ends, as a parent that waits for it does,
// so that its entry under /proc goes.
class Reaper {
public:
    explicit Reaper(zv::pid_t pid)
        : m_thread([this, pid] {
              while (::waitpid(pid, &m_status, 0) < 0 && errno == EINTR) {
              }
          }) {}
    ~Reaper() {
        if (m_thread.joinable()) m_thread.join();
    }
    int Status() {
        m_thread.join();
        return m_status;
    }

private:
    int m_status = -1;
    std::thread m_thread;
};

bool Signalled(const std::string& pid, int signal) {
    return !LinesContaining("process [" + pid + "] was signaled with [" + std::to_string(signal) +
                            "]")
                .empty();
}

TEST(ProcessKillTest, AChildEndingOnTermIsNeverKilled) {
    StartLogCapture();
    const zv::pid_t pid = StartWaitingChild(false);
    ASSERT_GT(pid, 0);
    Reaper reaper(pid);
    errno = EINVAL;
    EXPECT_TRUE(kill_with_escalation(pid, 10000, 10000));
    EXPECT_EQ(0, errno);
    const int status = reaper.Status();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGTERM, WTERMSIG(status));
    EXPECT_TRUE(Signalled(std::to_string(pid), SIGTERM));
    EXPECT_FALSE(Signalled(std::to_string(pid), SIGKILL));
}

TEST(ProcessKillTest, AChildIgnoringTermIsKilledAfterTheTermWait) {
    StartLogCapture();
    const zv::pid_t pid = StartWaitingChild(true);
    ASSERT_GT(pid, 0);
    Reaper reaper(pid);
    EXPECT_TRUE(kill_with_escalation(pid, 100, 10000));
    EXPECT_EQ(0, errno);
    const int status = reaper.Status();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGKILL, WTERMSIG(status));
    EXPECT_TRUE(Signalled(std::to_string(pid), SIGTERM));
    EXPECT_TRUE(Signalled(std::to_string(pid), SIGKILL));
}

// Killed but not reaped, the child stays listed: SIGKILL went out, so the
// call still succeeds.
TEST(ProcessKillTest, AKilledChildStillListedCountsAsEnded) {
    StartLogCapture();
    const zv::pid_t pid = StartWaitingChild(true);
    ASSERT_GT(pid, 0);
    errno = EINVAL;
    EXPECT_TRUE(kill_with_escalation(pid, 50, 50));
    EXPECT_EQ(0, errno);
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(ProcessKillTest, AReapedProcessExitedOnItsOwn) {
    StartLogCapture();
    const zv::pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(pid, ::waitpid(pid, nullptr, 0));
    EXPECT_EQ(0, ywCore::kill_impl(pid, SIGTERM));
    EXPECT_TRUE(kill_with_escalation(pid, 10000, 10000));
    EXPECT_EQ(0, errno);
    EXPECT_EQ(2u,
              LinesContaining("process [" + std::to_string(pid) + "] exited on its own").size());
    EXPECT_FALSE(Signalled(std::to_string(pid), SIGKILL));
}

// A process without the right to signal the target: both signals are
// refused with a warning each, and the call fails with EPERM.
TEST(ProcessKillTest, RefusedSignalsFailWithTheirError) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    const zv::pid_t target = StartWaitingChild(true);
    ASSERT_GT(target, 0);
    const auto outcome = fork_harness::RunInChild([target]() -> std::string {
        StartLogCapture();
        if (::setresuid(65534, 65534, 65534) != 0) return "setresuid failed";
        if (kill_with_escalation(target, 20, 20)) return "succeeded";
        if (errno != EPERM) return "errno " + std::to_string(errno);
        const auto refused =
            LinesContaining("failed to signal process [" + std::to_string(target) + "] with [");
        if (refused.size() != 2) return std::to_string(refused.size()) + " warnings";
        return "";
    });
    ::kill(target, SIGKILL);
    ::waitpid(target, nullptr, 0);
    EXPECT_EQ("", outcome.report);
}

}  // namespace
