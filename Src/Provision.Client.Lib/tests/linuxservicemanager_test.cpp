// The service manager against a fake service-control script in a temporary
// agent folder: the script records its arguments and exits with the status
// a test gives each verb.
#include "Provision.Client.Lib/install/LinuxServiceManager.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "core/errors/exceptions.h"
#include "core/host/directories.h"
#include "log_capture.h"
#include "netsys/ProcessCreation.h"
#include "netsys/ProcessRegistry.h"
#include "servicemanager_test_support.h"

namespace {

namespace fs = boost::filesystem;
using ProvisionClientLib::LinuxServiceManager;
using svctest::Lines;
using svctest::TestService;
using svctest::WriteExecutable;

// Records "<argc> <arg1> <arg2>..." per run; "hold.<verb>" keeps it running
// until "release" appears; "exit.<verb>" holds its exit status.
constexpr const char* kFakeScript = R"sh(#!/bin/sh
d=$(dirname "$0")
{ printf '%s' "$#"; for a in "$@"; do printf ' <%s>' "$a"; done; printf '\n'; } >> "$d/calls"
if [ -f "$d/hold.$1" ]; then
    : > "$d/running.$1"
    n=0
    while [ ! -f "$d/release" ] && [ $n -lt 200 ]; do sleep 0.05; n=$((n + 1)); done
    : > "$d/done.$1"
fi
[ -f "$d/exit.$1" ] && exit "$(cat "$d/exit.$1")"
exit 0
)sh";

class ServiceManagerTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        WriteExecutable(folder.str("zviagentaid.sh"), kFakeScript);
        UseProgram(folder.str("zviagent"));
    }
    void TearDown() override {
        LinuxServiceManager::destroy();
        // The registry's reaper logs after the last child's end: it goes
        // before the logger does.
        ywnetsys::ProcessRegistry::destroy();
        ::unsetenv("zviagent_path");
        FreshLogCaptureTest::TearDown();
    }

    // A fresh manager that sees the program path (unset when empty).
    LinuxServiceManager* UseProgram(const std::string& program) {
        if (program.empty()) {
            ::unsetenv("zviagent_path");
        } else {
            ::setenv("zviagent_path", program.c_str(), 1);
        }
        LinuxServiceManager::destroy();
        return LinuxServiceManager::instance();
    }
    LinuxServiceManager* Manager() { return LinuxServiceManager::instance(); }
    void ExitWith(const std::string& verb, int status) {
        zvtest::WriteFile(folder.str("exit." + verb), std::to_string(status));
    }
    std::vector<std::string> Calls() { return Lines(folder.str("calls")); }

    zvtest::TempFolder folder;
    TestService service;
};

TEST_F(ServiceManagerTest, ScriptLiesBesideTheAgentProgramAlsoForTheUpdateServiceCopy) {
    const std::string expected = folder.str("zviagentaid.sh");
    EXPECT_EQ(UseProgram(folder.str("zviagent"))->GetAidScriptPath(), expected);
    EXPECT_EQ(UseProgram(folder.str(".update.service/zviagent"))->GetAidScriptPath(), expected);
    // Never a bare name that PATH would resolve: the running program's folder.
    EXPECT_EQ(UseProgram("")->GetAidScriptPath(),
              (fs::path(zv::directories::GetProgramDirectory()) / "zviagentaid.sh").string());
    EXPECT_EQ(Manager()->GetOperationTimeout_ms(), 600000);
}

TEST_F(ServiceManagerTest, VerbAndServiceNameArriveAsTwoArgumentsAndNothingIsInterpreted) {
    ExitWith("start", 7);
    EXPECT_EQ(Manager()->StartService("ruzazerez"), 7u);
    const std::string hostile = "a b;$(touch " + folder.str("x") + ")";
    EXPECT_EQ(Manager()->StopService(hostile, false), 0u);
    EXPECT_EQ(Calls(),
              (std::vector<std::string>{"2 <start> <ruzazerez>", "2 <stop> <" + hostile + ">"}));
    EXPECT_FALSE(fs::exists(folder.str("x")));
    EXPECT_TRUE(zvtest::AnyLogContains("attepting to execute command [" +
                                       folder.str("zviagentaid.sh") + " start 'ruzazerez']."));
    EXPECT_TRUE(zvtest::AnyLogContains("command [" + folder.str("zviagentaid.sh") +
                                       " start 'ruzazerez'] returned status [7]"));
}

TEST_F(ServiceManagerTest, EachOperationRunsItsVerb) {
    struct Case {
        const char* verb;
        DWORD (*run)(LinuxServiceManager*, const std::string&);
    };
    const Case cases[] = {
        {"restart",
         [](LinuxServiceManager* m, const std::string& s) { return m->RestartService(s); }},
        {"enable",
         [](LinuxServiceManager* m, const std::string& s) { return m->EnableService(s); }},
        {"disable",
         [](LinuxServiceManager* m, const std::string& s) { return m->DisableService(s); }},
        {"stopanddisable", [](LinuxServiceManager* m,
                              const std::string& s) { return m->StopAndDisableService(s, false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verb);
        fs::remove(folder.str("calls"));
        ExitWith(c.verb, 9);
        EXPECT_EQ(c.run(Manager(), "ruzazerez.update"), 9u);
        EXPECT_EQ(Calls(),
                  (std::vector<std::string>{std::string("2 <") + c.verb + "> <ruzazerez.update>"}));
    }
}

TEST_F(ServiceManagerTest, StatusCodesMeanRunningStoppedOrNoService) {
    struct Row {
        int status;
        bool exists, running, stopped;
    };
    for (const Row& row :
         {Row{0, true, true, false}, Row{1, true, false, true}, Row{3, true, false, true},
          Row{4, false, false, false}, Row{110, false, false, false}}) {
        SCOPED_TRACE(row.status);
        ExitWith("status", row.status);
        EXPECT_EQ(Manager()->GetServiceStatus("ruzazerez"), static_cast<DWORD>(row.status));
        EXPECT_EQ(Manager()->ServiceExists("ruzazerez"), row.exists);
        EXPECT_EQ(Manager()->IsServiceRunning("ruzazerez"), row.running);
        EXPECT_EQ(Manager()->IsServiceStopped("ruzazerez"), row.stopped);
    }
}

TEST_F(ServiceManagerTest, MissingServiceHasNoPidAndNoPidFileIsRead) {
    zvtest::WriteFile(service.TmpPid(), "1234\n");
    ExitWith("status", 4);
    EXPECT_EQ(Manager()->GetServiceProcessPid(service.name()), LinuxServiceManager::kNoPid);
    const auto errors = zvtest::LinesContaining("failed to find service [" + service.name() + "]");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, ywCore::logger::error);
    EXPECT_FALSE(zvtest::AnyLogContains("pid file ["));
    EXPECT_FALSE(zvtest::AnyLogContains("attemping to get PID"));
}

TEST_F(ServiceManagerTest, DetachedStopReturnsWhileTheScriptStillRuns) {
    zvtest::WriteFile(folder.str("hold.stop"), "");
    ExitWith("stop", 1);
    EXPECT_EQ(Manager()->StopService("ruzazerez", true), 0u);
    ASSERT_TRUE(zvtest::WaitUntil([&] { return fs::exists(folder.str("running.stop")); }));
    EXPECT_FALSE(fs::exists(folder.str("done.stop")));
    zvtest::WriteFile(folder.str("release"), "");
    EXPECT_TRUE(zvtest::WaitUntil([&] { return fs::exists(folder.str("done.stop")); }));
    EXPECT_TRUE(zvtest::AnyLogContains("attepting to execute command [" +
                                       folder.str("zviagentaid.sh") +
                                       " stop 'ruzazerez'] detached."));
}

TEST_F(ServiceManagerTest, UntrustedScriptIsNotRun) {
    zvtest::TempFolder elsewhere;
    WriteExecutable(elsewhere.str("real.sh"), kFakeScript);
    struct Row {
        const char* what;
        std::string untrusted;  // the path the error names
        std::string mode;
        std::function<void()> arrange;
    };
    const std::string script = folder.str("zviagentaid.sh");
    const Row rows[] = {
        {"group-writable script", script, "775", [&] { ::chmod(script.c_str(), 0775); }},
        {"link to a trusted script", script, "777",
         [&] {
             fs::remove(script);
             fs::create_symlink(elsewhere.str("real.sh"), script);
         }},
        {"world-writable folder", folder.str(), "777",
         [&] { ::chmod(folder.str().c_str(), 0777); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove(script);
        WriteExecutable(script, kFakeScript);
        ::chmod(folder.str().c_str(), 0700);
        row.arrange();
        try {
            Manager()->StartService("ruzazerez");
            ADD_FAILURE() << "an untrusted script ran";
        } catch (const ywException& e) {
            EXPECT_EQ(e.GetErrorCode(), 13u);
            EXPECT_EQ(std::string(e.what()),
                      "service script [" + row.untrusted + "] is not trusted: owner [" +
                          std::to_string(::geteuid()) + "], mode [" + row.mode + "]");
        }
        EXPECT_FALSE(fs::exists(folder.str("calls")));
        EXPECT_FALSE(fs::exists(elsewhere.str("calls")));
    }
    ::chmod(folder.str().c_str(), 0700);
}

TEST_F(ServiceManagerTest, PidFileTextMustBeDigitsOnly) {
    struct Row {
        const char* text;
        bool valid;
    };
    for (const Row& row :
         {Row{"1234\n", true}, Row{"1234\r\n", false}, Row{" 1234", false}, Row{"", false}}) {
        SCOPED_TRACE(row.text);
        zvtest::WriteFile(service.TmpPid(), row.text);
        if (row.valid) {
            EXPECT_EQ(Manager()->ReadServiceProcessPid(service.name()), 1234u);
        } else {
            EXPECT_THROW(Manager()->ReadServiceProcessPid(service.name()), boost::bad_lexical_cast);
        }
    }
}

TEST_F(ServiceManagerTest, PidFileIsLookedForInVarRunThenTmp) {
    zvtest::WriteFile(service.TmpPid(), "222\n");
    zvtest::ClearLog();
    EXPECT_EQ(Manager()->ReadServiceProcessPid(service.name()), 222u);
    EXPECT_EQ(zvtest::LinesContaining("doesn't exist").size(), 1u);
    EXPECT_TRUE(zvtest::AnyLogContains("pid file [" + service.VarRunPid() + "] doesn't exist."));

    zvtest::WriteFile(service.VarRunPid(), "111\n");
    EXPECT_EQ(Manager()->ReadServiceProcessPid(service.name()), 111u);

    fs::remove(service.VarRunPid());
    fs::remove(service.TmpPid());
    zvtest::ClearLog();
    EXPECT_EQ(Manager()->ReadServiceProcessPid(service.name()), LinuxServiceManager::kNoPid);
    const std::string last =
        (fs::path(zv::directories::GetProgramDirectory()) / (service.name() + ".pid")).string();
    EXPECT_TRUE(zvtest::AnyLogContains("pid file [" + last + "] doesn't exist. Returning [-1]."));
}

// Anyone may write to "/tmp": a planted pid file must not name the process
// whose folder an install step would then remove.
TEST_F(ServiceManagerTest, UntrustedPidFilesAreSkipped) {
    zvtest::TempFolder elsewhere;
    zvtest::WriteFile(elsewhere.str("real.pid"), "1234\n");
    struct Row {
        const char* what;
        std::string owner, mode;
        std::function<void(const std::string&)> plant;
    };
    const Row rows[] = {
        {"foreign owner", "65534", "644",
         [](const std::string& p) {
             zvtest::WriteFile(p, "1234\n");
             ::chmod(p.c_str(), 0644);
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         }},
        {"world-writable", std::to_string(::geteuid()), "666",
         [](const std::string& p) {
             zvtest::WriteFile(p, "1234\n");
             ::chmod(p.c_str(), 0666);
         }},
        {"link", std::to_string(::geteuid()), "777",
         [&](const std::string& p) { fs::create_symlink(elsewhere.str("real.pid"), p); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove(service.TmpPid());
        fs::remove(service.VarRunPid());
        row.plant(service.TmpPid());
        zvtest::ClearLog();
        EXPECT_EQ(Manager()->ReadServiceProcessPid(service.name()), LinuxServiceManager::kNoPid);
        const auto warnings =
            zvtest::LinesContaining("pid file [" + service.TmpPid() + "] is not trusted: owner [" +
                                    row.owner + "], mode [" + row.mode + "]");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].level, ywCore::logger::warning);

        // The same file in "/var/run" is passed over for a trusted one in "/tmp".
        fs::rename(service.TmpPid(), service.VarRunPid());
        zvtest::WriteFile(service.TmpPid(), "222\n");
        EXPECT_EQ(Manager()->ReadServiceProcessPid(service.name()), 222u);
    }
}

TEST_F(ServiceManagerTest, ExecutableOfTheServiceProcessComesFromProc) {
    fs::copy_file("/bin/sleep", folder.str("helper"));
    ::chmod(folder.str("helper").c_str(), 0700);
    const auto helper = ywnetsys::Create_Process(
        folder.str("helper"), std::vector<std::string>{"30"}, nullptr, nullptr, false);
    ASSERT_TRUE(helper);
    zvtest::WriteFile(service.TmpPid(), std::to_string(helper->GetPid()) + "\n");
    EXPECT_TRUE(zvtest::WaitUntil(
        [&] { return Manager()->GetServiceExecutable(service.name()) == folder.str("helper"); }));
    EXPECT_TRUE(helper->KillWaitTotal(5000));

    // A pid no process can have.
    const std::string pidMax = zvtest::ReadFile("/proc/sys/kernel/pid_max");
    const unsigned long absent = std::stoul(pidMax);
    zvtest::WriteFile(service.TmpPid(), std::to_string(absent) + "\n");
    EXPECT_EQ(Manager()->GetServiceExecutable(service.name()), "");
    EXPECT_TRUE(zvtest::AnyLogContains("wrong path [/proc/" + std::to_string(absent) +
                                       "/exe] is used to find service [" + service.name() +
                                       "] executable."));

    ExitWith("status", 4);
    EXPECT_EQ(Manager()->GetServiceExecutable(service.name()), "");
    EXPECT_TRUE(
        zvtest::AnyLogContains("no process pid found for service [" + service.name() + "]"));
}

}  // namespace
