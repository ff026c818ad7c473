// Turning a process into a daemon, the pid file, and the switch to another
// user. Detaching runs in a forked harness child: the harness is the parent
// that must end, its child the daemon that reports back through the
// harness's pipe.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/errors/exceptions.h"
#include "core/logging/logger.h"
#include "core/process/TerminalDetach.h"
#include "fork_harness.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace {

namespace fs = boost::filesystem;
using fork_harness::Checks;
using fork_harness::RunInChild;
using ywCore::TerminalDetach;
using zvtest::LinesContaining;
using zvtest::ReadFile;
using zvtest::StartLogCapture;
using zvtest::TempFolder;
using zvtest::WriteFile;

constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

std::string LinkTarget(const std::string& path) {
    boost::system::error_code ec;
    return fs::read_symlink(path, ec).string();
}

bool HasDefaultHandler(int sig) {
    struct sigaction action;
    ::sigaction(sig, nullptr, &action);
    return action.sa_handler == SIG_DFL;
}

// What the daemon saw, as "key value" lines.
std::string DaemonReport() {
    std::ostringstream report;
    report << "pid " << ::getpid() << "\n";
    report << "sid " << ::getsid(0) << "\n";
    report << "cwd " << fs::current_path().string() << "\n";
    report << "loggerpid " << ywCore::logger::instance()->get_process_id() << "\n";
    for (int fd = 0; fd < 3; ++fd) {
        report << "fd" << fd << " " << LinkTarget("/proc/self/fd/" + std::to_string(fd)) << "\n";
    }
    report << "handlers "
           << (HasDefaultHandler(SIGUSR1) && HasDefaultHandler(SIGALRM) &&
                       HasDefaultHandler(SIGCHLD)
                   ? "default"
                   : "changed")
           << "\n";
    for (const auto& line : LinesContaining("detached. Running process id")) {
        report << "detachedline " << line.text << "\n";
    }
    report << "openfailed " << LinesContaining("failed to open stream, error [0x4d]").size()
           << "\n";
    return report.str();
}

std::map<std::string, std::string> ParseReport(const std::string& report) {
    std::map<std::string, std::string> values;
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        const auto blank = line.find(' ');
        if (blank != std::string::npos) values[line.substr(0, blank)] = line.substr(blank + 1);
    }
    return values;
}

TEST(DetachTest, ParentEndsWithZeroAndDaemonWritesItsPidFile) {
    TempFolder folder;
    fs::create_directory(folder.path() / "run");
    const std::string pidFile = folder.str("run/agent.pid");
    WriteFile(pidFile, "stale\n");
    StartLogCapture();

    const auto outcome = RunInChild([&] {
        ::umask(022);
        fs::current_path(folder.path());
        // Relative to the directory the program started in, not to "/".
        TerminalDetach("run/agent.pid").Detach();
        return DaemonReport();
    });

    ASSERT_TRUE(WIFEXITED(outcome.status));
    EXPECT_EQ(WEXITSTATUS(outcome.status), 0);
    auto daemon = ParseReport(outcome.report);
    ASSERT_FALSE(daemon["pid"].empty()) << outcome.report;
    EXPECT_NE(daemon["pid"], std::to_string(outcome.pid));
    EXPECT_EQ(daemon["sid"], daemon["pid"]);
    EXPECT_EQ(daemon["cwd"], "/");
    EXPECT_EQ(daemon["loggerpid"], daemon["pid"]);
    EXPECT_EQ(daemon["fd0"], "/dev/null");
    EXPECT_EQ(daemon["fd1"], "/dev/null");
    EXPECT_EQ(daemon["fd2"], "/dev/null");
    EXPECT_EQ(daemon["handlers"], "default");
    EXPECT_EQ(daemon["detachedline"],
              "detached. Running process id [" + std::to_string(outcome.pid) + "]");

    EXPECT_EQ(ReadFile(pidFile), daemon["pid"]);
    struct stat info;
    ASSERT_EQ(::stat(pidFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(DetachTest, DaemonWithoutPidFilePathRunsOn) {
    StartLogCapture();
    const auto outcome = RunInChild([] {
        TerminalDetach().Detach();
        return DaemonReport();
    });
    ASSERT_TRUE(WIFEXITED(outcome.status));
    EXPECT_EQ(WEXITSTATUS(outcome.status), 0);
    auto daemon = ParseReport(outcome.report);
    EXPECT_EQ(daemon["sid"], daemon["pid"]);
    EXPECT_EQ(daemon["openfailed"], "1");
}

void DieOnDetachedLine(const char* text, std::uint64_t, bool) {
    if (std::string(text ? text : "").find("detached. Running process id") != std::string::npos) {
        ::_exit(3);
    }
}

TEST(DetachTest, ParentEndsWithOneWhenTheChildDiesBeforeReporting) {
    // The child dies right after the fork; SIGCHLD is blocked in the test
    // process, so the parent learns of it only through its 2-second alarm.
    const auto outcome = RunInChild([] {
        auto* log = ywCore::logger::instance();
        log->initialize(0, ywCore::logger::verbose, 0, 0, "detach_tests");
        log->set_log_callback(&DieOnDetachedLine, false);
        TerminalDetach().Detach();
        return std::string("the daemon must not get here");
    });
    ASSERT_TRUE(WIFEXITED(outcome.status));
    EXPECT_EQ(WEXITSTATUS(outcome.status), 1);
    EXPECT_EQ(outcome.report, "");
}

struct PidFileCase {
    const char* name;
    void (*prepare)(const TempFolder& folder, const std::string& pidFile);
};

const PidFileCase kPidFileCases[] = {
    {"stale file",
     [](const TempFolder&, const std::string& pidFile) { WriteFile(pidFile, "99\n"); }},
    {"link to another file",
     [](const TempFolder& folder, const std::string& pidFile) {
         WriteFile(folder.str("target"), "keep");
         fs::create_symlink(folder.str("target"), pidFile);
     }},
    {"dangling link",
     [](const TempFolder& folder, const std::string& pidFile) {
         fs::create_symlink(folder.str("missing"), pidFile);
     }},
};

TEST(PidFileTest, WhateverIsAtThePathIsReplacedByANewFile) {
    for (const auto& c : kPidFileCases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string pidFile = folder.str("agent.pid");
        c.prepare(folder, pidFile);
        StartLogCapture();

        EXPECT_EQ(TerminalDetach(pidFile).CreatePidFile(4321), 0u);

        EXPECT_EQ(ReadFile(pidFile), "4321");
        EXPECT_FALSE(fs::is_symlink(pidFile));
        EXPECT_FALSE(fs::exists(folder.str("missing")));
        if (fs::exists(folder.str("target"))) {
            EXPECT_EQ(ReadFile(folder.str("target")), "keep");
        }
        EXPECT_EQ(LinesContaining("file [" + pidFile + "] exists. Deleting.").size(), 1u);
        EXPECT_EQ(LinesContaining("attemping to save  running pid [4321]").size(), 1u);
        EXPECT_EQ(LinesContaining("PID write status [0x0]").size(), 1u);
    }
}

TEST(PidFileTest, RemovalTakesOnlyAFileThatStillNamesTheProcess) {
    const struct {
        const char* name;
        std::function<void(const std::string& pidFile, const std::string& other)> prepare;
        bool removed;
    } cases[] = {
        {"own id", [](const std::string& f, const std::string&) { WriteFile(f, "4321"); }, true},
        {"another process wrote it since",
         [](const std::string& f, const std::string&) { WriteFile(f, "4322"); }, false},
        {"own id as a prefix",
         [](const std::string& f, const std::string&) { WriteFile(f, "43210"); }, false},
        {"own id with a line end",
         [](const std::string& f, const std::string&) { WriteFile(f, "4321\n"); }, false},
        {"empty", [](const std::string& f, const std::string&) { WriteFile(f, ""); }, false},
        {"missing", [](const std::string&, const std::string&) {}, false},
        {"a link to a file holding the id",
         [](const std::string& f, const std::string& other) {
             WriteFile(other, "4321");
             fs::create_symlink(other, f);
         },
         false},
        {"a folder", [](const std::string& f, const std::string&) { fs::create_directory(f); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string pidFile = folder.str("agent.pid");
        const std::string other = folder.str("other");
        c.prepare(pidFile, other);
        const bool existed = fs::exists(fs::symlink_status(pidFile));
        EXPECT_EQ(TerminalDetach(pidFile).RemovePidFile(4321), c.removed);
        EXPECT_EQ(fs::exists(fs::symlink_status(pidFile)), existed && !c.removed);
        if (fs::exists(other)) {
            EXPECT_EQ(ReadFile(other), "4321");
        }
    }
    EXPECT_FALSE(TerminalDetach().RemovePidFile(4321));
}

TEST(PidFileTest, PathThatCannotBeOpenedGivesTheStreamCode) {
    TempFolder folder;
    StartLogCapture();
    EXPECT_EQ(TerminalDetach().CreatePidFile(1), 77u);
    EXPECT_EQ(TerminalDetach(folder.str("missing/agent.pid")).CreatePidFile(1), 77u);
    EXPECT_EQ(LinesContaining("failed to open stream, error [0x4d]").size(), 2u);
}

class ActiveUserTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "switching users needs a test run as root";
        StartLogCapture();
    }
};

TEST_F(ActiveUserTest, UnknownUserIsRefusedInsteadOfStayingRoot) {
    try {
        TerminalDetach().SetActiveUser("no-such-user-zv");
        FAIL() << "an unknown user must be refused";
    } catch (const ywException& e) {
        EXPECT_EQ(e.GetErrorCode(), 22u);
    }
    EXPECT_EQ(::getuid(), 0u);
}

TEST_F(ActiveUserTest, RootSwitchesGroupsAndUserOfTheNamedUser) {
    const auto outcome = RunInChild([] {
        Checks checks;
        TerminalDetach().SetActiveUser("nobody");
        uid_t r, e, s;
        ::getresuid(&r, &e, &s);
        checks.Check(r == kUser && e == kUser && s == kUser, "all user ids are the user's");
        gid_t gr, ge, gs;
        ::getresgid(&gr, &ge, &gs);
        checks.Check(gr == kGroup && ge == kGroup && gs == kGroup, "all group ids are the user's");
        gid_t groups[16];
        const int count = ::getgroups(16, groups);
        checks.Check(count == 1 && groups[0] == kGroup, "root's groups are gone");
        checks.Check(!LinesContaining("running as root, reseting active user to [nobody]").empty(),
                     "switch line");
        return checks.Failures();
    });
    EXPECT_EQ(outcome.report, "");
}

TEST_F(ActiveUserTest, NonRootProcessIsLeftAsItIs) {
    const auto outcome = RunInChild([] {
        Checks checks;
        if (::setresuid(kUser, kUser, kUser) != 0) return std::string("setresuid failed");
        TerminalDetach().SetActiveUser("no-such-user-zv");
        checks.Check(::getuid() == kUser, "ids unchanged");
        checks.Check(!LinesContaining("setting active user [no-such-user-zv]").empty(),
                     "first line");
        checks.Check(LinesContaining("running as root").empty(), "no switch line");
        return checks.Failures();
    });
    EXPECT_EQ(outcome.report, "");
}

}  // namespace
