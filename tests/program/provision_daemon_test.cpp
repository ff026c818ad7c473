// The agent program as a daemon in its provisioning mode: the provisioning
// executer is built and run in the daemon, after the fork, so that its stop
// finds the threads it started and the daemon ends well.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "closed_port.h"
#include "provision_support.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

// The log lines with the text that the process wrote.
std::vector<std::string> LinesOf(const AgentFolder& folder, const std::string& text, pid_t pid) {
    std::vector<std::string> lines;
    const std::regex own("PID: +" + std::to_string(pid) + " ");
    for (const auto& line : LogLines(folder, text)) {
        if (std::regex_search(line, own)) lines.push_back(line);
    }
    return lines;
}

TEST(ProvisionDaemon, MakesTheExecuterAfterTheForkAndStopsWithExitCodeZero) {
    AgentFolder folder;  // "ExecutionMode" "provision"
    AddProvisionTarget(folder, zvtest::ClosedLoopbackPort());
    AgentRun parent(folder, {"-daemon", "loglevel=29", "logtype=65537"});
    ASSERT_TRUE(parent.Wait(20s));
    EXPECT_EQ(0, parent.ExitCode());
    pid_t daemon = 0;
    ASSERT_TRUE(zvtest::WaitUntil(
        [&] {
            daemon = static_cast<pid_t>(
                std::atol(zvtest::ReadFile(folder.Path("ruzazerez.pid")).c_str()));
            return daemon > 0;
        },
        10s));
    ASSERT_NE(parent.Pid(), daemon);
    // Started: the system log has the start event, and the daemon takes
    // SIGTERM as a stop request a moment later.
    ASSERT_TRUE(zvtest::WaitUntil(
        [&] {
            return folder.SystemLog().find("] was started, built with OpenSSL version [") !=
                   std::string::npos;
        },
        30s))
        << folder.SystemLog();
    std::this_thread::sleep_for(200ms);
    ::kill(daemon, SIGTERM);
    const bool gone = zvtest::WaitUntil([&] { return ::kill(daemon, 0) != 0; }, 40s);
    if (!gone) ::kill(daemon, SIGKILL);
    ASSERT_TRUE(gone) << "the daemon did not stop\n" << folder.Log();
    EXPECT_FALSE(LinesOf(folder, "exiting with exit code [0]", daemon).empty()) << folder.Log();
    // The executer was made in the daemon, and its stop there came back;
    // the process that forked never reached it.
    EXPECT_FALSE(LinesOf(folder, "SecureProtocolMethod [", daemon).empty()) << folder.Log();
    EXPECT_FALSE(
        LinesOf(folder, "ProvisionTaskExecuter::Stop(DWORD) - completed in [", daemon).empty())
        << folder.Log();
    EXPECT_TRUE(LinesOf(folder, "ProvisionTaskExecuter", parent.Pid()).empty()) << folder.Log();
}

}  // namespace
