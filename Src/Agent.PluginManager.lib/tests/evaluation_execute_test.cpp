// Detection programs: the exit code judged against the success codes, runs
// that cannot start, and time-outs with and without ending the child.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <future>
#include <string>

#include "Agent.PluginManager.lib/evaluation/DependencyDetection.h"
#include "Agent.PluginManager.lib/rules/rules.h"
#include "core/threading/ResetEvents.h"
#include "evaluation_host_facts.h"
#include "log_capture.h"
#include "process_state.h"
#include "recording_listener.h"
#include "starting_directory.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace evaluation_execute_test {

using ywPluginManager::detectionrule;
using ywPluginManager::evaluationcontext;
using ywPluginManager::result_info_t;
using ywPluginManagerTest::EvaluationHost;
using ywPluginManagerTest::RecordingListener;

// A rule for this host (any architecture, any distribution) running the
// program.
detectionrule ExecuteRule(const std::string& binary, const std::string& commandline,
                          const std::string& successCodes, std::uint64_t waitSeconds,
                          bool terminate = true) {
    detectionrule rule;
    rule.read(zv::rjson::parse(R"({"$type":"execute","osType":"linux","osDistro":"any",)"
                               R"("cpu":"any","binary":"x","commandline":"y"})"));
    rule.binary = binary;
    rule.commandline = commandline;
    rule.successCodes = successCodes;
    rule.executeWaitTimeInSeconds = waitSeconds;
    rule.executeTerminateOnTimeout = terminate;
    return rule;
}

std::string Shown(const result_info_t& result) {
    return std::to_string(result.code) + " " + result.message;
}

bool Alive(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

class ExecuteDetection : public ::testing::Test {
protected:
    EvaluationHost host;
    RecordingListener listener{"/staging", "/plugins"};
    evaluationcontext context{listener};
};

TEST_F(ExecuteDetection, ExitCodeAgainstTheSuccessCodes) {
    const std::string ok = std::to_string(result_info_t::satisfied) + " ";
    const std::string failed = std::to_string(result_info_t::notsatisfied) + " ";
    const struct {
        const char* binary;
        const char* commandline;
        const char* successCodes;
        std::uint64_t wait;
        std::string result;
    } cases[] = {
        {"/bin/sh", "-c \"exit 3\"", "0,3", 30,
         ok + "Successfully detected executable; exit code=3"},
        {"/bin/sh", "-c \"exit 3\"", "0,,3", 30,
         ok + "Successfully detected executable; exit code=3"},
        {"/bin/sh", "-c \"exit 3\"", "0, 3", 30,
         failed + "Running '/bin/sh' executable failed; exit code=3"},
        {"/bin/sh", "-c \"exit 3\"", "", 30,
         failed + "Running '/bin/sh' executable failed; exit code=3"},
        {"/bin/sh", "-c \"exit 0\"", "", 30,
         failed + "Running '/bin/sh' executable failed; exit code=0"},
        {"/bin/sh", "-c \"exit 0\"", ",3", 30,
         failed + "Running '/bin/sh' executable failed; exit code=0"},
        {"/bin/sh", "-c \"exit 1\"", "0", 30,
         failed + "Running '/bin/sh' executable failed; exit code=1"},
        // Minus the signal number, written unsigned: 2^64 - 9.
        {"/bin/sh", "-c 'kill -9 $$'", "0,9,-9", 30,
         failed + "Running '/bin/sh' executable failed; exit code=18446744073709551607"},
        {"/nonexistent/program", "", "0", 30,
         failed + "Running '/nonexistent/program' executable failed; exit code=2"},
        // Looked up along PATH.
        {"sleep", "0", "0", 30, ok + "Successfully detected executable; exit code=0"},
        // The wait in milliseconds is held at its largest value: 2^61 seconds
        // must not wrap round to no wait at all.
        {"sleep", "0.3", "0", 2305843009213693952ULL,
         ok + "Successfully detected executable; exit code=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.binary) + " " + c.commandline + " [" + c.successCodes + "]");
        EXPECT_EQ(
            Shown(ExecuteRule(c.binary, c.commandline, c.successCodes, c.wait).evaluate(context)),
            c.result);
    }
    EXPECT_TRUE(zvtest::AnyLogContains("executing [/bin/sh] [-c \"exit 1\"], timeout[s]=30"));
    EXPECT_TRUE(zvtest::AnyLogContains("process exited; status=2; exit code=1"));
}

TEST_F(ExecuteDetection, ArgumentTextThatCannotBeSplitRunsNothing) {
    const result_info_t result = ExecuteRule("/bin/sh", "-c \"exit 0", "0", 30).evaluate(context);
    EXPECT_EQ(result.code, result_info_t::notsatisfied);
    EXPECT_EQ(result.message.rfind("Could not run executable", 0), 0u) << result.message;
    EXPECT_NE(result.message.find("Create_Process - cannot parse command line arguments ["),
              std::string::npos)
        << result.message;
    EXPECT_NE(result.message.find("Agent.PluginManager.lib/DependencyDetection"), std::string::npos)
        << result.message;
}

// A program still running when the wait ends: ended with SIGTERM, or with
// SIGKILL when it ignores SIGTERM, or left running when the rule says so.
TEST_F(ExecuteDetection, TimedOutProgramIsEndedUnlessTheRuleKeepsIt) {
    zvtest::TempFolder folder("zv-eval-exec");
    const struct {
        const char* name;
        const char* setup;
        bool terminate;
        const char* endLine;  // empty: the child lives on
    } cases[] = {
        {"plain", "", true, "] was terminated by signal SIGTERM and exited with code ["},
        {"ignores-term", "trap '' TERM; ", true, "] was terminated by signal SIGKILL."},
        {"kept", "", false, ""},
        {"kept-no-wait", "", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::ClearLog();
        const std::string pidFile = folder.str(c.name);
        const std::string script =
            std::string(c.setup) + "echo $$ > " + pidFile + "; exec sleep 10";
        const std::uint64_t wait = std::string(c.name) == "kept-no-wait" ? 0 : 1;
        const auto started = std::chrono::steady_clock::now();
        const result_info_t result =
            ExecuteRule("/bin/sh", "-c \"" + script + "\"", "0", wait, c.terminate)
                .evaluate(context);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(Shown(result),
                  std::to_string(result_info_t::notsatisfied) + " Executable timed out");

        std::string pidText;
        ASSERT_TRUE(zvtest::WaitUntil([&] {
            pidText = zvtest::ReadFile(pidFile);
            return !pidText.empty() && pidText.back() == '\n';
        }));
        const pid_t pid = static_cast<pid_t>(std::stol(pidText));
        if (*c.endLine != '\0') {
            EXPECT_TRUE(zvtest::AnyLogContains(c.endLine));
            EXPECT_TRUE(zvtest::WaitUntil([&] { return !Alive(pid); }));
            EXPECT_TRUE(zvtest::AnyLogContains("killing"));
        } else {
            EXPECT_TRUE(Alive(pid));
            EXPECT_FALSE(zvtest::AnyLogContains("killing"));
            EXPECT_LT(took, std::chrono::seconds(3));
            ::kill(pid, SIGKILL);
            EXPECT_TRUE(zvtest::WaitUntil([&] { return !Alive(pid); }));
        }
        EXPECT_TRUE(zvtest::AnyLogContains("execution timeout"));
    }
}

// A program that left its starting folder runs its detection programs there,
// and in "/" once that folder is gone.
TEST_F(ExecuteDetection, TheProgramRunsInTheStartingFolderWhileItExists) {
    zvtest::TempFolder folder("zv-eval-cwd");
    const std::string start = boost::filesystem::canonical(folder.path()).string() + "/plugin";
    boost::filesystem::create_directories(start);
    const std::string output = folder.str("pwd");
    zvtest::StartingDirectoryScope scope(start);
    const struct {
        const char* name;
        bool removed;
        std::string pwd;
    } cases[] = {{"folder exists", false, start + "\n"}, {"folder removed", true, "/\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.removed) boost::filesystem::remove_all(start);
        EXPECT_EQ(
            Shown(ExecuteRule("/bin/sh", "-c \"pwd > " + output + "\"", "0", 30).evaluate(context)),
            std::to_string(result_info_t::satisfied) +
                " Successfully detected executable; exit code=0");
        EXPECT_EQ(zvtest::ReadFile(output), c.pwd);
    }
}

// The plug-in's stop ends a detection program at once, with whatever it
// started, and starts no other.
TEST_F(ExecuteDetection, AStopEndsTheProgramWithItsGroupAndStartsNoOther) {
    zvtest::TempFolder folder("zv-eval-stop");
    ywCore::manualresetevent stop;
    listener.shutdownEvent = stop.GetHandle();
    const std::string pidFile = folder.str("background");
    auto run = std::async(std::launch::async, [&] {
        return ExecuteRule("/bin/sh", "-c \"sleep 30 & echo $! > " + pidFile + "; wait\"", "0", 60)
            .evaluate(context);
    });
    const int pid = zvtest::WaitForPid(pidFile);
    ASSERT_GT(pid, 0);
    stop.set();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(Shown(run.get()), std::to_string(result_info_t::notsatisfied) +
                                    " Executable was ended: the plug-in is stopping");
    EXPECT_TRUE(zvtest::WaitUntil([&] { return zvtest::NoLiveProcess(pid); }));

    EXPECT_EQ(Shown(ExecuteRule("/bin/sh", "-c \"exit 0\"", "0", 30).evaluate(context)),
              std::to_string(result_info_t::notsatisfied) +
                  " Executable not run: the plug-in is stopping");
}

}  // namespace evaluation_execute_test
