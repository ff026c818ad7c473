// The agent program's one-shot commands "uninstall", "perfmon",
// "resetperfmon", "cleanup", "notify_uninstalled" and "restart", each run in
// a fresh agent folder. The package tools and the service-control script
// are recording fakes in that folder; the counters carry the folder's own
// name prefix.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "Agent.Interprocess.Comm/PerformanceCounters.h"
#include "Provision.Client.Lib/tests/servicemanager_test_support.h"
#include "agent_runner.h"

namespace {

using namespace std::chrono_literals;
using programtest::AgentFolder;
using programtest::AgentRun;

const char kCountersCategory[] = "Zorvik: Agent Message Counters";

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(OneShotCommands, UninstallStartsThePackageToolsRemovalDetachedAndEndsWithZero) {
    AgentFolder folder;
    boost::filesystem::create_directories(folder.Path("bin"));
    // Records its arguments, and a second line only after the agent could
    // have waited for it.
    for (const char* tool : {"rpm", "dpkg"}) {
        svctest::WriteExecutable(folder.Path(std::string("bin/") + tool),
                                 "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '" +
                                     folder.Path("tools") + "'\nsleep 1\necho end >> '" +
                                     folder.Path("tools") + "'\n",
                                 0755);
    }
    const char* path = ::getenv("PATH");
    AgentRun run(folder, {"-uninstall"},
                 {"PATH=" + folder.Path("bin") + ":" + (path ? path : "/usr/bin:/bin")});
    ASSERT_TRUE(run.Wait(20s)) << run.Stdout();
    EXPECT_EQ(run.ExitCode(), 0) << run.Stdout() << folder.Log();
    ASSERT_TRUE(
        zvtest::WaitUntil([&] { return svctest::Lines(folder.Path("tools")).size() == 2; }, 10s));
    const auto lines = svctest::Lines(folder.Path("tools"));
    // The agent did not wait for the tool: its end came after the agent's.
    EXPECT_TRUE(lines[0] == "rpm --erase zviagent" || lines[0] == "dpkg --purge zviagent")
        << lines[0];
    EXPECT_EQ(lines[1], "end");
}

TEST(OneShotCommands, CounterCommandsPrintResetAndRemoveTheCounters) {
    AgentFolder folder;
    ::setenv("ZV_TEST_SHM_PREFIX", folder.ShmPrefix().c_str(), 1);
    {
        zvIPC::PerformanceCounters counters({"Messages Received", "Messages Sent"});
        counters.SetValue(kCountersCategory, "Messages Received", 7);
    }
    ASSERT_FALSE(folder.CounterObjects().empty());

    AgentRun missing(folder, {"-perfmon", "category=nope"});
    ASSERT_TRUE(missing.Wait(20s));
    EXPECT_EQ(missing.ExitCode(), 0);
    EXPECT_TRUE(Contains(missing.Stdout(), "Performance counter category [nope] does not exist.\n"))
        << missing.Stdout();

    AgentRun print(folder, {"-perfmon", std::string("category=") + kCountersCategory});
    ASSERT_TRUE(print.Wait(20s));
    EXPECT_EQ(print.ExitCode(), 0);
    EXPECT_TRUE(Contains(print.Stdout(), "\tMessages Received\t7\n")) << print.Stdout();

    AgentRun exported(folder, {"-perfmon", "filename=" + folder.Path("counters.xml")});
    ASSERT_TRUE(exported.Wait(20s));
    EXPECT_EQ(exported.ExitCode(), 0);
    const std::string xml = zvtest::ReadFile(folder.Path("counters.xml"));
    EXPECT_TRUE(Contains(xml, kCountersCategory) && Contains(xml, "Messages Received")) << xml;
    EXPECT_FALSE(Contains(exported.Stdout(), "Messages Received")) << exported.Stdout();

    // Every known category, not only those a new counters object opened.
    AgentRun reset(folder, {"-resetperfmon"});
    ASSERT_TRUE(reset.Wait(20s));
    EXPECT_EQ(reset.ExitCode(), 0);
    EXPECT_EQ(zvIPC::PerformanceCounters().GetValue(kCountersCategory, "Messages Received"), 0u);

    AgentRun cleanup(folder, {"-cleanup"});
    ASSERT_TRUE(cleanup.Wait(20s));
    EXPECT_EQ(cleanup.ExitCode(), 0);
    EXPECT_TRUE(folder.CounterObjects().empty());
    ::unsetenv("ZV_TEST_SHM_PREFIX");
}

TEST(OneShotCommands, NotifyUninstalledNeedsAConfigurationAndSkipsProvisioningMode) {
    {
        AgentFolder folder;  // "ExecutionMode" "provision"
        AgentRun run(folder, {"-notify_uninstalled"});
        ASSERT_TRUE(run.Wait(20s));
        EXPECT_EQ(run.ExitCode(), 0) << folder.Log();
    }
    AgentFolder folder;
    std::remove((folder.Program() + ".cfg").c_str());
    AgentRun run(folder, {"-notify_uninstalled"});
    ASSERT_TRUE(run.Wait(20s));
    EXPECT_EQ(run.ExitCode(), 1) << folder.Log();
}

TEST(OneShotCommands, RestartEndsWithOneAtOnceOnSigtermDuringAWait) {
    AgentFolder folder;
    // Beside the program: stopped, and every start fails.
    svctest::WriteExecutable(
        folder.Path("zviagentaid.sh"),
        "#!/bin/sh\necho \"$1 $2\" >> \"$(dirname \"$0\")/calls\"\n"
        "[ \"$1\" = status ] && exit 3\n[ \"$1\" = start ] && exit 1\nexit 0\n");
    AgentRun run(folder, {"-restart", "Delay_s=0", "minTimeout_s=60", "TotalTime_s=120"});
    ASSERT_TRUE(zvtest::WaitUntil(
        [&] { return Contains(zvtest::ReadFile(folder.Path("calls")), "start ruzazerez"); }, 20s))
        << folder.Log();
    const auto signalledAt = std::chrono::steady_clock::now();
    run.Signal(SIGTERM);
    ASSERT_TRUE(run.Wait(20s));
    EXPECT_LT(std::chrono::steady_clock::now() - signalledAt, 5s);
    EXPECT_EQ(run.ExitCode(), 1);
    EXPECT_EQ(svctest::Lines(folder.Path("calls")),
              (std::vector<std::string>{"status ruzazerez", "start ruzazerez"}));
}

}  // namespace
