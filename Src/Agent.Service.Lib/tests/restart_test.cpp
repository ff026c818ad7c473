// "restart" over a fake service-control script in a temporary folder D
// ("zviagent_path" = D/zviagent): the script records each verb with the time
// it ran and answers with the status a test chose; nothing real is stopped
// or started. The seconds are lowered.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/lexical_cast.hpp>
#include <chrono>
#include <cstdio>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Agent.Service.Lib/service/AgentCommands.h"
#include "Agent.Service.Lib/service/AgentExit.h"
#include "Provision.Client.Lib/install/LinuxServiceManager.h"
#include "Provision.Client.Lib/tests/servicemanager_test_support.h"
#include "log_capture.h"
#include "netsys/ProcessRegistry.h"

namespace {

using namespace std::chrono_literals;
using svctest::TestService;

// "<verb> <name> <monotonic-ish ns>" per run; "exit.<verb>" holds the status.
constexpr const char* kFakeScript = R"sh(#!/bin/sh
d=$(dirname "$0")
echo "$1 $2 $(date +%s%N)" >> "$d/calls"
[ -f "$d/exit.$1" ] && exit "$(cat "$d/exit.$1")"
exit 0
)sh";

struct Call {
    std::string verb, name;
    double seconds;
};

ywCore::CommandLineArgs Args(std::vector<std::string> words) {
    words.insert(words.begin(), "zviagent");
    std::vector<const char*> argv;
    for (const auto& w : words) argv.push_back(w.c_str());
    return ywCore::CommandLineArgs(static_cast<int>(argv.size()), argv.data());
}

class RestartTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        ::chmod(D().c_str(), 0700);
        svctest::WriteExecutable(D("zviagentaid.sh"), kFakeScript);
        ::setenv("zviagent_path", D("zviagent").c_str(), 1);
    }
    void TearDown() override {
        ProcessStopEvent().reset();
        ProcessTerminating().store(false);
        ::unsetenv("zviagent_path");
        ProvisionClientLib::LinuxServiceManager::destroy();
        ywnetsys::ProcessRegistry::destroy();
        FreshLogCaptureTest::TearDown();
    }

    std::string D(const std::string& name = "") const { return m_dir.str(name); }
    void ExitWith(const std::string& verb, int status) const {
        zvtest::WriteFile(D("exit." + verb), std::to_string(status) + "\n");
    }
    std::vector<Call> Calls(const std::string& verb) const {
        std::vector<Call> calls;
        for (const auto& line : svctest::Lines(D("calls"))) {
            std::istringstream in(line);
            Call call;
            std::string ns;
            in >> call.verb >> call.name >> ns;
            call.seconds = std::stod(ns) * 1e-9;
            if (call.verb == verb) calls.push_back(call);
        }
        return calls;
    }

    zvtest::TempFolder m_dir{"zvtest-restart"};
    TestService m_service;
};

TEST_F(RestartTest, FirstStartThatSucceedsEndsWithZeroAfterTheDelayAndTheStop) {
    // Running: the stop is sent.
    ExitWith("status", 0);
    const double before =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_TRUE(RestartService(m_service.name(), 0.3, 10, 1));
    const auto stops = Calls("stop");
    const auto starts = Calls("start");
    ASSERT_EQ(stops.size(), 1u);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].name, m_service.name());
    EXPECT_GE(stops[0].seconds - before, 0.25);
    EXPECT_LE(stops[0].seconds, starts[0].seconds);
    EXPECT_TRUE(zvtest::LinesContaining("failed to start service [").empty());

    // Without "service" the agent's own; the times not given keep their
    // defaults, which a successful first start never waits for.
    std::remove(D("calls").c_str());
    auto args = Args({"-restart", "Delay_s=0", "TotalTime_s=nan"});
    EXPECT_EQ(RunRestart(args), 0);
    ASSERT_EQ(Calls("start").size(), 1u);
    EXPECT_EQ(Calls("start")[0].name, "ruzazerez");
    EXPECT_TRUE(zvtest::AnyLogContains("command line argument Service name []"));
    EXPECT_EQ(zvtest::LinesContaining("Service name [ruzazerez], Delay [0] sec(s), TotalTime [600] "
                                      "sec(s), minTimeout [15] sec(s)")
                  .size(),
              2u);
}

TEST_F(RestartTest, StartThatNeverSucceedsIsRetriedAtTheMinimumPaceUntilTheTotalTime) {
    ExitWith("status", 3);  // stopped: nothing to stop
    ExitWith("start", 1);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(RestartService(m_service.name(), 0, 1.0, 0.3));
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_TRUE(Calls("stop").empty());
    const auto starts = Calls("start");
    ASSERT_GE(starts.size(), 3u);
    ASSERT_LE(starts.size(), 4u);
    for (std::size_t i = 1; i < starts.size(); ++i) {
        EXPECT_GE(starts[i].seconds - starts[i - 1].seconds, 0.25) << i;
    }
    EXPECT_GE(took, 950ms);
    const auto failures = zvtest::LinesContaining("failed to start service [" + m_service.name() +
                                                  "], error code [1], sleep [");
    ASSERT_EQ(failures.size(), starts.size());
    for (const auto& line : failures) {
        EXPECT_EQ(line.level, ywCore::logger::warning);
        EXPECT_NE(line.text.find("] ms, time left ["), std::string::npos) << line.text;
    }
}

TEST_F(RestartTest, StatusSixOrATerminatingProcessEndsAfterOneAttempt) {
    ExitWith("status", 3);
    const struct {
        int status;
        bool terminating;
    } cases[] = {{6, false}, {1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        std::remove(D("calls").c_str());
        ExitWith("start", c.status);
        ProcessTerminating().store(c.terminating);
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_FALSE(RestartService(m_service.name(), 0, 60, 30));
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
        EXPECT_EQ(Calls("start").size(), 1u);
    }
    EXPECT_TRUE(zvtest::LinesContaining("failed to start service [").empty());
}

TEST_F(RestartTest, StopEventDuringAWaitEndsTheCommandAtOnce) {
    ExitWith("status", 3);
    ExitWith("start", 1);
    std::thread stopper([this] {
        zvtest::WaitUntil([this] { return Calls("start").size() == 1; }, 10s);
        std::this_thread::sleep_for(100ms);
        ProcessStopEvent().set();
    });
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(RestartService(m_service.name(), 0, 60, 30));
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
    EXPECT_EQ(Calls("start").size(), 1u);
}

TEST(ReadRestartTimes, NanOrNegativeTakesTheDefault) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* value;
        double expected[3];  // delay, total, minimum
    } cases[] = {
        {nullptr, {5, 600, 15}},       {"", {5, 600, 15}},   {"nan", {5, 600, 15}},
        {"NAN", {5, 600, 15}},         {"-1", {5, 600, 15}}, {"-0.5", {5, 600, 15}},
        {"-infinity", {5, 600, 15}},   {"0", {0, 0, 0}},     {"2.5", {2.5, 2.5, 2.5}},
        {"infinity", {inf, inf, inf}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        std::vector<std::string> words{"-restart"};
        if (c.value) {
            for (const char* name : {"Delay_s", "TotalTime_s", "minTimeout_s"}) {
                words.push_back(std::string(name) + "=" + c.value);
            }
        }
        auto args = Args(words);
        const RestartTimes_t times = ReadRestartTimes(args);
        EXPECT_EQ(times.delay, c.expected[0]);
        EXPECT_EQ(times.total, c.expected[1]);
        EXPECT_EQ(times.minimum, c.expected[2]);
    }
    auto args = Args({"-restart", "minTimeout_s=soon"});
    EXPECT_THROW(ReadRestartTimes(args), boost::bad_lexical_cast);
}

}  // namespace
