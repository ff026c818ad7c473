// Starting programs: what a child inherits, the start handshake with its
// callback, waits with a time-out, and detached starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/errors/exceptions.h"
#include "core/process/ProcessPrivileges.h"
#include "fork_harness.h"
#include "log_capture.h"
#include "netsys/ProcessCreation.h"
#include "netsys/ProcessRegistry.h"
#include "netsys_test_support.h"
#include "process_state.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace {

namespace fs = boost::filesystem;
using netsys_test::CreatedPid;
using netsys_test::FileExists;
using netsys_test::ProbePath;
using netsys_test::ReadProbeReport;
using ywnetsys::ExecProcInfo;
using ywnetsys::ExecProcInfo_ptr_t;
using zvtest::LinesContaining;
using zvtest::NoLiveProcess;
using zvtest::TempFolder;
using zvtest::WaitUntil;
using Args = std::vector<std::string>;

constexpr DWORD kEndWaitMs = 5000;
constexpr const char* kEmptySignalSet = "0000000000000000";

// Leaves a descriptor open without close-on-exec and SIGUSR2 ignored, as
// other code of the process might, while the test runs.
class InheritableState {
public:
    InheritableState() : m_fd(::open("/dev/null", O_RDONLY)) {
        ::signal(SIGUSR2, SIG_IGN);
        // A signal the C library keeps for itself and sets up only when it
        // first needs it: its sigaction refuses the number, yet an ignored
        // disposition passes through exec, as when the agent is started by a
        // program that ignores it. The previous action is put back as it was.
        KernelAction ignore = {SIG_IGN, 0, nullptr, 0};
        ::syscall(SYS_rt_sigaction, kReservedSignal, &ignore, &m_saved, sizeof(m_saved.mask));
    }
    ~InheritableState() {
        ::syscall(SYS_rt_sigaction, kReservedSignal, &m_saved, nullptr, sizeof(m_saved.mask));
        ::signal(SIGUSR2, SIG_DFL);
        if (m_fd >= 0) ::close(m_fd);
    }

private:
    struct KernelAction {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned long mask;
    };
    static constexpr int kReservedSignal = 32;

    int m_fd;
    KernelAction m_saved = {};
};

class CreationTest : public netsys_test::RegistryTestBase {
protected:
    // Runs the probe's report as a registered child and returns the report.
    std::map<std::string, std::string> ProbeReport(
        const char* directory, ExecProcInfo::ChildProcessCallbackPtr callback = nullptr) {
        const std::string file = m_folder.str("report");
        const auto record = ywnetsys::Create_Process(ProbePath(), Args{"report", file}, directory,
                                                     std::move(callback), false);
        EXPECT_EQ(record->WaitForExit(kEndWaitMs), 0u);
        EXPECT_EQ(record->GetExitCode(), ExecProcInfo::exit_code_t(2, 0));
        return ReadProbeReport(file);
    }

    // A program path that does not exist (a name looked up along PATH could
    // meet a folder the test user may not search, which gives EACCES).
    std::string Missing() const { return m_folder.str("no-such-program"); }

    TempFolder m_folder;
};

TEST_F(CreationTest, ChildStartsWithNullInputNoExtraDescriptorsAndNoBlockedSignals) {
    InheritableState inheritable;
    const auto report = ProbeReport(nullptr);
    EXPECT_EQ(report.at("fds"), "0 1 2");
    EXPECT_EQ(report.at("stdin"), "/dev/null");
    // The test process blocks SIGCHLD, SIGTERM, SIGINT and SIGPIPE.
    EXPECT_EQ(report.at("SigBlk:"), kEmptySignalSet);
    EXPECT_EQ(report.at("SigIgn:"), kEmptySignalSet);
    EXPECT_EQ(report.at("cwd"), fs::current_path().string());
    EXPECT_EQ(report.at("env"), "<unset>");
}

TEST_F(CreationTest, ChildRunsInTheGivenDirectoryWhileTheCallerStays) {
    const std::string before = fs::current_path().string();
    const std::string directory = m_folder.str();
    const auto report = ProbeReport(directory.c_str());
    EXPECT_EQ(report.at("cwd"), fs::canonical(directory).string());
    EXPECT_EQ(fs::current_path().string(), before);
}

TEST_F(CreationTest, DirectoryThatCannotBeEnteredThrowsBeforeAnythingStarts) {
    const std::string file = m_folder.str("plain");
    zvtest::WriteFile(file, "x");
    const struct {
        std::string directory;
        DWORD code;
    } cases[] = {{m_folder.str("missing"), ENOENT}, {file, ENOTDIR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directory);
        try {
            ywnetsys::Create_Process(ProbePath(), Args{}, c.directory.c_str(), nullptr, false);
            ADD_FAILURE() << "no exception";
        } catch (const ywException& e) {
            EXPECT_EQ(e.GetErrorCode(), c.code);
            EXPECT_EQ(std::string(e.what()),
                      "ywnetsys::ExecuteProcess - cannot chdir to " + c.directory);
        }
        try {
            ywnetsys::ExecuteProcessDetached(ProbePath(), Args{}, c.directory.c_str(), false);
            ADD_FAILURE() << "no exception";
        } catch (const ywException& e) {
            EXPECT_EQ(e.GetErrorCode(), c.code);
            EXPECT_EQ(std::string(e.what()),
                      "ywnetsys::ExecuteProcessDetached - cannot chdir to " + c.directory);
        }
    }
    EXPECT_TRUE(LinesContaining("created process").empty());
    EXPECT_TRUE(LinesContaining("ready to fork").empty());
}

// Takes part in a child's life the way the job engine's output catcher does:
// the child's standard output goes into a pipe of the parent.
class CatchingCallback : public ExecProcInfo::ChildProcessCallback {
public:
    CatchingCallback() {
        if (::pipe2(m_pipe, O_CLOEXEC) != 0) m_pipe[0] = m_pipe[1] = -1;
    }
    ~CatchingCallback() override {
        CloseWriteEnd();
        if (m_pipe[0] >= 0) ::close(m_pipe[0]);
    }

    void on_process_terminated(zv::pid_t pid, ExecProcInfo_ptr_t info) override {
        endRecorded = info && info->GetPid() == pid && info->WaitForExit(0) == 0;
        ++terminated;
    }
    void before_fork() override { ++beforeFork; }
    void after_fork(zv::pid_t pid) override {
        if (pid == 0) {
            // In the child: only async-signal-safe calls.
            ::dup2(m_pipe[1], STDOUT_FILENO);
            ywnetsys::SetupChildDescriptors();
            return;
        }
        parentPid = pid;
    }
    environment_t child_environment() override { return {{"ZV_PROBE_VARIABLE", "from-callback"}}; }

    void CloseWriteEnd() {
        if (m_pipe[1] >= 0) ::close(m_pipe[1]);
        m_pipe[1] = -1;
    }
    std::string ReadAll() {
        std::string text;
        char buffer[256];
        ssize_t n;
        while ((n = ::read(m_pipe[0], buffer, sizeof(buffer))) > 0) text.append(buffer, n);
        return text;
    }

    std::atomic<int> beforeFork{0};
    std::atomic<int> parentPid{0};
    std::atomic<int> terminated{0};
    std::atomic<bool> endRecorded{false};

private:
    int m_pipe[2];
};

TEST_F(CreationTest, CallbackTakesPartFromForkToEnd) {
    auto callback = std::make_shared<CatchingCallback>();
    const auto record = ywnetsys::Create_Process("/bin/sh", Args{"-c", "echo $ZV_PROBE_VARIABLE"},
                                                 nullptr, callback, false);
    callback->CloseWriteEnd();
    EXPECT_EQ(callback->ReadAll(), "from-callback\n");
    ASSERT_EQ(record->WaitForExit(kEndWaitMs), 0u);
    EXPECT_EQ(callback->beforeFork, 1);
    EXPECT_EQ(callback->parentPid, record->GetPid());
    EXPECT_TRUE(WaitUntil([&] { return callback->terminated == 1; }));
    EXPECT_TRUE(callback->endRecorded);
    EXPECT_EQ(record->GetCallback(), callback);
}

// Removes the directory after the caller's check, before the fork.
class DirectoryRemover : public ExecProcInfo::ChildProcessCallback {
public:
    explicit DirectoryRemover(std::string directory) : m_directory(std::move(directory)) {}
    void on_process_terminated(zv::pid_t, ExecProcInfo_ptr_t) override {}
    void before_fork() override { ::rmdir(m_directory.c_str()); }
    void after_fork(zv::pid_t pid) override {
        if (pid == 0) ywnetsys::SetupChildDescriptors();
    }

private:
    std::string m_directory;
};

TEST_F(CreationTest, ChildThatCannotEnterItsDirectoryEndsWithTheError) {
    const std::string directory = m_folder.str("vanishing");
    fs::create_directory(directory);
    const auto record = ywnetsys::Create_Process(
        ProbePath(), Args{"report", m_folder.str("report")}, directory.c_str(),
        std::make_shared<DirectoryRemover>(directory), false);
    ASSERT_EQ(record->WaitForExit(kEndWaitMs), 0u);
    EXPECT_EQ(record->GetExitCode(), ExecProcInfo::exit_code_t(2, ENOENT));
    EXPECT_FALSE(FileExists(m_folder.str("report")));
}

// Fails the parent's part of a start after the fork, as a callback whose
// set-up throws would.
class FailingAfterFork : public ExecProcInfo::ChildProcessCallback {
public:
    void on_process_terminated(zv::pid_t, ExecProcInfo_ptr_t) override {}
    void before_fork() override {}
    void after_fork(zv::pid_t pid) override {
        if (pid == 0) {
            ywnetsys::SetupChildDescriptors();
            return;
        }
        childPid = pid;
        throw std::runtime_error("parent-side set-up failed");
    }

    std::atomic<int> childPid{0};
};

TEST_F(CreationTest, ChildOfAFailedStartEndsWith127WithoutRunningItsProgram) {
    const std::string file = m_folder.str("report");
    auto callback = std::make_shared<FailingAfterFork>();
    EXPECT_THROW(
        ywnetsys::Create_Process(ProbePath(), Args{"report", file}, nullptr, callback, false),
        std::runtime_error);
    const int pid = callback->childPid;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(Registry().find_process(pid), nullptr);
    // The monitor reaps the unregistered child: exit status 127.
    const std::string ended = "wait status for pid [" + std::to_string(pid) + "], status [" +
                              std::to_string(127 << 8) + "]";
    EXPECT_TRUE(WaitUntil([&] { return zvtest::AnyLogContains(ended); }))
        << "the child ran on or ended otherwise";
    // The monitor logs that line first, then this one.
    const std::string unregistered = "pid [" + std::to_string(pid) + "] not registered";
    EXPECT_TRUE(WaitUntil([&] { return zvtest::AnyLogContains(unregistered); }));
    EXPECT_EQ(LinesContaining(unregistered).size(), 1u);
    EXPECT_FALSE(FileExists(file));
}

// The job engine and the plug-in supervision start children from several
// threads at once: no child may wait on a start signal that a sibling's copy
// of the pipe holds back.
TEST_F(CreationTest, StartsFromSeveralThreadsAtOnceAllRun) {
    constexpr int kThreads = 4;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // A fork of a sanitized process costs tens of milliseconds; fewer starts
    // still overlap enough to hang the old start handshake.
    constexpr int kStartsPerThread = 30;
#else
    constexpr int kStartsPerThread = 100;
#endif
    constexpr DWORD kChildEndMs = 3000;
    const auto outcome = fork_harness::RunInChildWithin(std::chrono::seconds(60), [&] {
        std::mutex lock;
        std::string failures;
        std::vector<std::thread> starters;
        for (int t = 0; t < kThreads; ++t) {
            starters.emplace_back([&] {
                for (int i = 0; i < kStartsPerThread; ++i) {
                    std::string failure;
                    try {
                        const auto record =
                            ywnetsys::Create_Process("/bin/true", Args{}, nullptr, nullptr, false);
                        if (record->WaitForExit(kChildEndMs) != 0) {
                            failure = "a child did not end within 3 s";
                        } else if (record->GetExitCode() != ExecProcInfo::exit_code_t(2, 0)) {
                            failure = "a child ended with " +
                                      std::to_string(record->GetExitCode().second);
                        }
                    } catch (const std::exception& e) {
                        failure = std::string("start failed: ") + e.what();
                    }
                    if (!failure.empty()) {
                        std::lock_guard<std::mutex> guard(lock);
                        failures += failure + "\n";
                        return;
                    }
                }
            });
        }
        for (auto& starter : starters) starter.join();
        // Children left waiting end here, not at the harness's deadline.
        ywnetsys::ProcessRegistry::instance()->cleanup(100, 1000);
        return failures;
    });
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.report, "");
}

TEST_F(CreationTest, CommandIsTrimmedAndItsVectorLogged) {
    const auto record =
        ywnetsys::Create_Process("  /bin/sh \t", Args{"-c", "exit 0"}, nullptr, nullptr, false);
    EXPECT_EQ(record->GetCommand(), "/bin/sh");
    ASSERT_EQ(record->WaitForExit(kEndWaitMs), 0u);
    EXPECT_EQ(record->GetExitCode(), ExecProcInfo::exit_code_t(2, 0));
    EXPECT_EQ(LinesContaining("execvp params :[/bin/sh], [-c], [exit 0], [NULL], ]").size(), 1u);
    EXPECT_EQ(LinesContaining("created process [/bin/sh], arguments[-c exit 0], pid [" +
                              std::to_string(record->GetPid()) + "]")
                  .size(),
              1u);
}

TEST_F(CreationTest, ExecuteReturnsTheChildsCode) {
    EXPECT_EQ(ywnetsys::ExecuteProcess(Missing(), Args{}, kEndWaitMs, nullptr, false), 2u);
    EXPECT_EQ(ywnetsys::ExecuteShellCommand("exit 3", kEndWaitMs, nullptr, false), 3u);
    EXPECT_EQ(ywnetsys::ExecuteProcess("/bin/sh", "-c 'exit 4'", kEndWaitMs, nullptr), 4u);
    EXPECT_EQ(ywnetsys::ExecuteShellCommand("kill -9 $$", kEndWaitMs, nullptr, false),
              static_cast<DWORD>(-9));
    // Not waiting: 0 even for a program that will fail.
    EXPECT_EQ(ywnetsys::ExecuteProcess(Missing(), Args{}, 0, nullptr, false), 0u);
}

TEST_F(CreationTest, ArgumentTextThatCannotBeSplitStartsNothing) {
    EXPECT_EQ(ywnetsys::ExecuteProcess("/bin/sh", "-c 'unfinished", kEndWaitMs, nullptr), 22u);
    try {
        ywnetsys::Create_Process("/bin/sh", utf_string("-c 'unfinished"), nullptr, nullptr, false);
        ADD_FAILURE() << "no exception";
    } catch (const ywException& e) {
        EXPECT_EQ(e.GetErrorCode(), static_cast<DWORD>(-1));
        EXPECT_EQ(std::string(e.what()).rfind("Create_Process - cannot parse command line "
                                              "arguments [",
                                              0),
                  0u);
    }
    EXPECT_TRUE(LinesContaining("created process").empty());
}

TEST_F(CreationTest, TimeOutEndsTheChild) {
    EXPECT_EQ(ywnetsys::ExecuteProcess("sleep", Args{"10"}, 200, nullptr, false), 110u);
    EXPECT_EQ(LinesContaining("process [sleep] was terminated after failing to complete within "
                              "the timeout period.")
                  .size(),
              1u);
    const int pid = CreatedPid("sleep");
    ASSERT_GT(pid, 0);
    if (const auto record = ywnetsys::ProcessRegistry::instance()->find_process(pid)) {
        ASSERT_EQ(record->WaitForExit(kEndWaitMs), 0u);
        const auto code = record->GetExitCode().second;
        EXPECT_TRUE(code == -15 || code == -9) << code;
    }
    EXPECT_TRUE(WaitUntil([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
}

TEST_F(CreationTest, TimeOutEndsWhatTheChildStarted) {
    const std::string pidFile = m_folder.str("background");
    EXPECT_EQ(ywnetsys::ExecuteShellCommand("sleep 30 & echo $! > '" + pidFile + "'; wait", 1000,
                                            nullptr, false),
              110u);
    int pid = 0;
    std::ifstream(pidFile) >> pid;
    ASSERT_GT(pid, 0);
    const bool ended = WaitUntil([&] { return NoLiveProcess(pid); });
    EXPECT_TRUE(ended) << "the background sleep [" << pid << "] outlived the time-out";
    if (!ended) ::kill(pid, SIGKILL);
}

// A stop ends the run long before its time-out, with the child's whole group;
// a stop already set starts nothing.
TEST_F(CreationTest, StopEventEndsTheRunAndWhatTheChildStarted) {
    ywCore::manualresetevent stop;
    const std::string pidFile = m_folder.str("background");
    auto run = std::async(std::launch::async, [&] {
        return ywnetsys::ExecuteShellCommand("sleep 30 & echo $! > '" + pidFile + "'; wait", 60000,
                                             nullptr, false, stop.GetHandle());
    });
    const int pid = zvtest::WaitForPid(pidFile);
    ASSERT_GT(pid, 0);
    const auto began = std::chrono::steady_clock::now();
    stop.set();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    try {
        run.get();
        ADD_FAILURE() << "no exception";
    } catch (const w32_exception& e) {
        EXPECT_EQ(e.GetErrorCode(), ywnetsys::kChildStopped);
        EXPECT_STREQ(e.what(), "[/bin/sh] was ended: the program is stopping");
    }
    const bool ended = WaitUntil([&] { return NoLiveProcess(pid); });
    EXPECT_TRUE(ended) << "the background sleep [" << pid << "] outlived the stop";
    if (!ended) ::kill(pid, SIGKILL);

    zvtest::ClearLog();
    EXPECT_THROW(ywnetsys::ExecuteShellCommand("exit 0", 1000, nullptr, false, stop.GetHandle()),
                 w32_exception);
    EXPECT_TRUE(LinesContaining("created process").empty());
}

// The wait of a child started elsewhere: its end counts before a stop that
// is also set, and a child leading no group of its own is ended alone.
TEST_F(CreationTest, WaitForExitOrStopTellsEndTimeOutAndStop) {
    ywCore::manualresetevent stop;
    const auto quick = ywnetsys::Create_Process("/bin/true", Args{}, nullptr, nullptr, false);
    ASSERT_EQ(quick->WaitForExit(kEndWaitMs), 0u);
    stop.set();
    EXPECT_EQ(ywnetsys::WaitForExitOrStop(*quick, 0, stop.GetHandle()), ywnetsys::ChildWait::Ended);
    stop.reset();

    for (const bool ownGroup : {true, false}) {
        SCOPED_TRACE(ownGroup);
        const auto child =
            ywnetsys::Create_Process("sleep", Args{"30"}, nullptr, nullptr, false, ownGroup);
        EXPECT_EQ(::getpgid(child->GetPid()) == child->GetPid(), ownGroup);
        EXPECT_EQ(ywnetsys::WaitForExitOrStop(*child, 10, stop.GetHandle()),
                  ywnetsys::ChildWait::TimedOut);
        EXPECT_EQ(ywnetsys::WaitForExitOrStop(*child, 10, nullptr), ywnetsys::ChildWait::TimedOut);
        stop.set();
        EXPECT_EQ(ywnetsys::WaitForExitOrStop(*child, 60000, stop.GetHandle()),
                  ywnetsys::ChildWait::Stopped);
        EXPECT_EQ(child->WaitForExit(kEndWaitMs), 0u);
        stop.reset();
    }
}

TEST_F(CreationTest, DetachedProgramRunsInItsOwnSessionWithACleanStart) {
    InheritableState inheritable;
    const std::string file = m_folder.str("report");
    const std::string directory = m_folder.str();
    const std::string before = fs::current_path().string();
    EXPECT_EQ(ywnetsys::ExecuteProcessDetached(ProbePath(), Args{"report", file}, directory.c_str(),
                                               false),
              0u);
    ASSERT_TRUE(WaitUntil([&] { return FileExists(file); }));
    const auto report = ReadProbeReport(file);
    EXPECT_EQ(report.at("fds"), "0 1 2");
    EXPECT_EQ(report.at("stdin"), "/dev/null");
    EXPECT_EQ(report.at("SigBlk:"), kEmptySignalSet);
    EXPECT_EQ(report.at("SigIgn:"), kEmptySignalSet);
    EXPECT_EQ(report.at("sid"), report.at("pid"));
    EXPECT_EQ(report.at("cwd"), fs::canonical(directory).string());
    EXPECT_EQ(fs::current_path().string(), before);
}

TEST_F(CreationTest, DetachedStartReportsAProgramThatCannotRun) {
    EXPECT_EQ(ywnetsys::ExecuteProcessDetached(Missing(), Args{}, nullptr, false), 2u);
    EXPECT_EQ(ywnetsys::ExecuteShellCommandDetached("exit 0", nullptr, false), 0u);
    EXPECT_EQ(LinesContaining("]. Exiting with 2 code.").size(), 1u);
    EXPECT_EQ(LinesContaining("]. Exiting with 0 code.").size(), 1u);
}

TEST_F(CreationTest, ElevatedChildOfAnOrdinaryUserRunsAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs a test run as root";
    fs::permissions(m_folder.path(), fs::perms::all_all);
    const std::string folder = m_folder.str();
    const auto outcome = fork_harness::RunInChild([&] {
        fork_harness::Checks checks;
        // Started by user 65534 from a set-user-id root program, reduced,
        // with the ids recorded as they are now (not as an earlier start in
        // the test process found them).
        if (::setresuid(65534, 65534, 0) != 0) return std::string("setresuid failed");
        ywCore::ProcessPrivileges::destroy();
        ywCore::ProcessPrivileges::instance();
        for (const bool elevate : {true, false}) {
            const std::string file = folder + (elevate ? "/elevated" : "/plain");
            const auto record = ywnetsys::Create_Process(ProbePath(), Args{"report", file}, nullptr,
                                                         nullptr, elevate);
            checks.Check(record->WaitForExit(kEndWaitMs) == 0, "child ended");
            const auto report = ReadProbeReport(file);
            const auto euid = report.find("euid");
            checks.Check(euid != report.end() && euid->second == (elevate ? "0" : "65534"),
                         std::string("effective user with elevate ") + (elevate ? "on" : "off"));
        }
        return checks.Failures();
    });
    EXPECT_EQ(outcome.report, "");
}

TEST_F(CreationTest, ChildWithoutElevateRunsAsTheUserWhileAnotherThreadHoldsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs a test run as root";
    fs::permissions(m_folder.path(), fs::perms::all_all);
    const std::string folder = m_folder.str();
    const auto outcome = fork_harness::RunInChildWithin(std::chrono::seconds(60), [&] {
        fork_harness::Checks checks;
        // Started as above.
        if (::setresuid(65534, 65534, 0) != 0) return std::string("setresuid failed");
        ywCore::ProcessPrivileges::destroy();
        ywCore::ProcessPrivileges::instance();

        std::promise<bool> elevated;
        std::promise<void> finished;
        std::future<void> release = finished.get_future();
        std::thread holder([&] {
            ywCore::EffectiveUIDChanger changer(65534, 0, true);
            elevated.set_value(changer.elevate() == 0 && ::geteuid() == 0);
            release.wait();
        });
        checks.Check(elevated.get_future().get(), "the other thread holds root");

        // The probe reports its effective user as it starts; a shell would
        // give up an effective root its real user lacks by itself and hide
        // the fault.
        const struct {
            const char* name;
            bool detached;
        } forms[] = {{"waited", false}, {"detached", true}};
        for (const auto& form : forms) {
            const std::string file = folder + "/" + form.name;
            const Args args{"report", file};
            const DWORD rc =
                form.detached
                    ? ywnetsys::ExecuteProcessDetached(ProbePath(), args, nullptr, false)
                    : ywnetsys::ExecuteProcess(ProbePath(), args, kEndWaitMs, nullptr, false);
            checks.Check(rc == 0, std::string(form.name) + " start");
            checks.Check(WaitUntil([&] { return FileExists(file); }),
                         std::string(form.name) + " child reported");
            const auto report = ReadProbeReport(file);
            const auto euid = report.find("euid");
            checks.Check(euid != report.end() && euid->second == "65534",
                         std::string(form.name) + " child ran as [" +
                             (euid == report.end() ? "" : euid->second) + "]");
        }
        finished.set_value();
        holder.join();
        return checks.Failures();
    });
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.report, "");
}

}  // namespace
