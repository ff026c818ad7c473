// The kill mode: which processes it may end (siblings only, read from the
// process table), how it ends them, and that the effective user is back
// where it was afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Agent.Discovery.Plugin/KillProcessHandler.h"
#include "core/process/ProcessPrivileges.h"
#include "fork_harness.h"
#include "log_capture.h"
#include "sleeping_target.h"

namespace {

// A pid that no process table holds: above the largest pid_max Linux allows.
constexpr char kKillNoSuchPid[] = "2147483647";

enum class KillTarget { Obeys, IgnoresTerm };

bool KillGone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

std::string KillJoined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// What one kill attempt did, seen from the parent of both processes.
struct KillOutcome {
    std::string report;  // the attempt's result and log lines, or what went wrong
    bool targetGone = false;
    long elapsedMs = 0;
};

// Runs the attempt in a child of a parent that also started the target, so
// that the two are siblings as the agent's children are. The parent lets
// the kernel reap its children, as the agent's reaper would, so that an
// ended target leaves the process table at once. `attempt` gets the
// target's pid and returns its report.
KillOutcome KillAsSibling(KillTarget kind, const std::string& name,
                          const std::function<std::string(pid_t)>& attempt) {
    KillOutcome outcome;
    const auto run = fork_harness::RunInChildWithin(std::chrono::seconds(30), [&] {
        ::signal(SIGCHLD, SIG_IGN);
        const pid_t target =
            zvtest::StartSleepingTarget(kind == KillTarget::IgnoresTerm, name.c_str());
        int fds[2];
        if (target < 0 || ::pipe2(fds, O_CLOEXEC) != 0) return std::string("no target");
        const pid_t killer = ::fork();
        if (killer == 0) {
            ::close(fds[0]);
            zvtest::StartLogCapture(0x1F);
            const auto start = std::chrono::steady_clock::now();
            const std::string report = attempt(target);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
            fork_harness::WriteAll(
                fds[1], std::to_string(ms) + "\n" + report + KillJoined(zvtest::LogTexts()));
            ::_exit(0);
        }
        ::close(fds[1]);
        std::string report;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(fds[0], buffer, sizeof(buffer))) != 0) {
            if (n > 0) report.append(buffer, static_cast<std::size_t>(n));
            if (n < 0 && errno != EINTR) break;
        }
        ::close(fds[0]);
        const bool gone = KillGone(target);
        if (!gone) ::kill(target, SIGKILL);
        return std::string(gone ? "gone\n" : "alive\n") + report;
    });
    EXPECT_FALSE(run.timedOut);
    const auto first = run.report.find('\n');
    const auto second = run.report.find('\n', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
        outcome.report = run.report;
        return outcome;
    }
    outcome.targetGone = run.report.compare(0, first, "gone") == 0;
    outcome.elapsedMs = std::stol(run.report.substr(first + 1, second - first - 1));
    outcome.report = run.report.substr(second + 1);
    return outcome;
}

std::string KillResult(bool result) {
    return result ? "result=true\n" : "result=false\n";
}

struct SiblingCase {
    const char* name;
    KillTarget kind;
    const char* processName;
    DWORD termWaitMs;
    bool targetGone;
    long minElapsedMs;
    long maxElapsedMs;
};

void PrintTo(const SiblingCase& c, std::ostream* os) {
    *os << c.name;
}

class KillSiblingTest : public ::testing::TestWithParam<SiblingCase> {};

// A sibling is ended: at once when it obeys SIGTERM, by SIGKILL after the
// wait when it ignores it; a name holding ")", blanks or what looks like
// further fields does not hide its parent.
TEST_P(KillSiblingTest, SiblingIsEnded) {
    const SiblingCase& c = GetParam();
    ASSERT_EQ(1, fork_harness::ThreadCount());
    const KillOutcome outcome = KillAsSibling(c.kind, c.processName, [&](pid_t target) {
        return KillResult(
            KillProcessHandler::HandleKillProcess(std::to_string(target), c.termWaitMs, 1000));
    });
    EXPECT_EQ(0u, outcome.report.find("result=true\n")) << outcome.report;
    EXPECT_EQ(c.targetGone, outcome.targetGone);
    EXPECT_GE(outcome.elapsedMs, c.minElapsedMs);
    EXPECT_LT(outcome.elapsedMs, c.maxElapsedMs);
    EXPECT_EQ(std::string::npos, outcome.report.find("not permitted")) << outcome.report;
}

const SiblingCase kSiblingCases[] = {
    {"ObeysTerm", KillTarget::Obeys, "plain", 20000, true, 0, 10000},
    {"IgnoresTermUntilKill", KillTarget::IgnoresTerm, "plain", 400, true, 400, 10000},
    {"NameLooksLikeFields", KillTarget::Obeys, "x) S 1 (y", 20000, true, 0, 10000},
    {"NameWithBlanks", KillTarget::Obeys, "two words", 20000, true, 0, 10000},
};

INSTANTIATE_TEST_SUITE_P(Cases, KillSiblingTest, ::testing::ValuesIn(kSiblingCases),
                         [](const ::testing::TestParamInfo<SiblingCase>& info) {
                             return std::string(info.param.name);
                         });

struct RefusedCase {
    const char* name;
    // The pid text, from the target's pid and the attempt's parent.
    std::function<std::string(pid_t target)> pid;
    std::vector<std::string> logged;  // log fragments, in this order
};

class KillRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

// Every refusal leaves the sibling alone and makes the attempt false.
TEST_P(KillRefusedTest, TargetIsLeftAlone) {
    const RefusedCase& c = GetParam();
    ASSERT_EQ(1, fork_harness::ThreadCount());
    const KillOutcome outcome = KillAsSibling(KillTarget::Obeys, "plain", [&](pid_t target) {
        return KillResult(KillProcessHandler::HandleKillProcess(c.pid(target), 200, 200));
    });
    EXPECT_EQ(0u, outcome.report.find("result=false\n")) << outcome.report;
    EXPECT_FALSE(outcome.targetGone);
    std::size_t at = 0;
    for (const auto& fragment : c.logged) {
        at = outcome.report.find(fragment, at);
        ASSERT_NE(std::string::npos, at) << fragment << " in\n" << outcome.report;
    }
    EXPECT_EQ(std::string::npos, outcome.report.find("was signaled")) << outcome.report;
}

std::string KillParentOf() {
    return std::to_string(::getppid());
}

const RefusedCase kRefusedCases[] = {
    // The attempt's own parent is no sibling: its parent is the test.
    {"ParentIsNoSibling",
     [](pid_t) { return KillParentOf(); },
     {"Parent pid mismatch, ppid [", "], target ppid[", "], not permitted to kill."}},
    {"NoSuchProcess",
     [](pid_t) { return std::string(kKillNoSuchPid); },
     {std::string("Invalid path: /proc/") + kKillNoSuchPid + "/stat is not a regular file!",
      "Invalid parent pid, ppid [", "], target ppid[0], not permitted to kill."}},
    // "/proc" has no entries under these spellings of numbers.
    {"SignedNumber",
     [](pid_t target) { return "+" + std::to_string(target); },
     {"Invalid path: ", "Invalid parent pid, ppid ["}},
    {"LeadingZero",
     [](pid_t target) { return "0" + std::to_string(target); },
     {"Invalid path: ", "Invalid parent pid, ppid ["}},
    {"MinusOne", [](pid_t) { return std::string("-1"); }, {"Invalid path: "}},
    // "self" is the attempt itself, whose parent is the sibling's parent:
    // only the conversion refuses it.
    {"SelfIsNoNumber",
     [](pid_t) { return std::string("self"); },
     {"Pid [self] is not a number: bad lexical cast: source type value could not be "
      "interpreted as target"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, KillRefusedTest, ::testing::ValuesIn(kRefusedCases),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) {
                             return std::string(info.param.name);
                         });

// A process started as root that has reduced itself raises its effective
// user for the kill and is back to the starting user afterwards; one that
// cannot raise it reads nothing and signals nothing.
TEST(KillPrivilegesTest, EffectiveUserIsRaisedForTheKillAndRestored) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    ASSERT_EQ(1, fork_harness::ThreadCount());
    const KillOutcome raised = KillAsSibling(KillTarget::Obeys, "plain", [](pid_t target) {
        if (::setresuid(65534, 0, 0) != 0) return std::string("setresuid failed\n");
        if (ywCore::ProcessPrivileges::instance()->reduce() != 0) return std::string("reduce\n");
        const bool result =
            KillProcessHandler::HandleKillProcess(std::to_string(target), 20000, 1000);
        return KillResult(result) + "euid=" + std::to_string(::geteuid()) + "\n";
    });
    EXPECT_EQ(0u, raised.report.find("result=true\neuid=65534\n")) << raised.report;
    EXPECT_TRUE(raised.targetGone);

    const KillOutcome refused = KillAsSibling(KillTarget::Obeys, "plain", [](pid_t target) {
        if (::setresuid(65534, 65534, 65534) != 0) return std::string("setresuid failed\n");
        return KillResult(KillProcessHandler::HandleKillProcess(std::to_string(target), 200, 200));
    });
    EXPECT_EQ(0u, refused.report.find("result=false\n")) << refused.report;
    EXPECT_NE(std::string::npos, refused.report.find("Failed to elevate privileges with errno[" +
                                                     std::to_string(EPERM) + "]."))
        << refused.report;
    EXPECT_EQ(std::string::npos, refused.report.find("ppid")) << refused.report;
    EXPECT_FALSE(refused.targetGone);
}

// The parent read from the process table, whatever the process called
// itself.
TEST(KillProcessTableTest, ParentIsReadBehindTheName) {
    zvtest::StartLogCapture(0x1F);
    for (const char* name : {"plain", "x) S 1 (y", "two words", ")", "((", ") Z 7"}) {
        int fds[2];
        ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
        const pid_t child = ::fork();
        if (child == 0) {
            ::prctl(PR_SET_NAME, name, 0, 0, 0);
            // Named: the parent may read the table now.
            if (::write(fds[1], "n", 1) != 1) ::_exit(1);
            for (;;) ::pause();
        }
        ::close(fds[1]);
        char c = 0;
        ASSERT_EQ(1, ::read(fds[0], &c, 1));
        EXPECT_EQ(::getpid(), KillProcessHandler::detail::GetPpidByPid(std::to_string(child)))
            << name;
        ::kill(child, SIGKILL);
        ::close(fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    EXPECT_EQ(::getppid(), KillProcessHandler::detail::GetPpidByPid("self"));
    EXPECT_EQ(std::vector<std::string>{}, zvtest::LogTexts());

    EXPECT_EQ(0, KillProcessHandler::detail::GetPpidByPid(kKillNoSuchPid));
    const auto texts = zvtest::LogTexts();
    ASSERT_EQ(1u, texts.size());
    EXPECT_EQ(0u, texts[0].find(std::string("Invalid path: /proc/") + kKillNoSuchPid +
                                "/stat is not a regular file!"))
        << texts[0];
}

// A forked child that sleeps until a signal ends it.
pid_t KillPausedChild() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (;;) ::pause();
    }
    return pid;
}

// The target ended and was reaped after it was held, and its number may now
// name another process (here a stand-in whose number the log line carries):
// the signals go through the held descriptor, so nothing is hit.
TEST(KillPidfdTest, EndedAndReapedTargetIsNotSignalled) {
    zvtest::StartLogCapture(0x1F);
    const pid_t ended = KillPausedChild();
    ASSERT_GT(ended, 0);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ended, 0U));
    ASSERT_GE(pidfd, 0) << errno;
    ::kill(ended, SIGKILL);
    int status = 0;
    ASSERT_EQ(ended, ::waitpid(ended, &status, 0));
    const pid_t bystander = KillPausedChild();
    ASSERT_GT(bystander, 0);

    EXPECT_TRUE(KillProcessHandler::detail::EndThroughPidfd(pidfd, bystander, 200, 200));

    EXPECT_EQ(0, ::waitpid(bystander, &status, WNOHANG)) << "the bystander was ended";
    const std::string log = KillJoined(zvtest::LogTexts());
    EXPECT_NE(std::string::npos,
              log.find("process [" + std::to_string(bystander) + "] exited on its own"))
        << log;
    EXPECT_EQ(std::string::npos, log.find("was signaled")) << log;
    ::close(pidfd);
    ::kill(bystander, SIGKILL);
    ::waitpid(bystander, &status, 0);
}

// Only a regular file is a stat path; the refusal carries the status
// query's error code.
TEST(KillProcessTableTest, StatPathMustBeARegularFile) {
    EXPECT_EQ("/proc/self/stat", KillProcessHandler::detail::GetProcStatPath("self"));
    try {
        KillProcessHandler::detail::GetProcStatPath(kKillNoSuchPid);
        ADD_FAILURE() << "no such process";
    } catch (const boost::filesystem::filesystem_error& e) {
        EXPECT_EQ(ENOENT, e.code().value());
        EXPECT_EQ(0u, std::string(e.what()).find(std::string("/proc/") + kKillNoSuchPid +
                                                 "/stat is not a regular file!"));
    }
    // "/proc/self/task" holds a folder per thread, no stat file.
    EXPECT_THROW(KillProcessHandler::detail::GetProcStatPath("self/task"),
                 boost::filesystem::filesystem_error);
}

}  // namespace
