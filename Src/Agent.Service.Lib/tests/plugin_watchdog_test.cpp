// The supervision of a running plug-in process: its pings ("infraPing"),
// counted failures and the restart they lead to, and the idle shut-down of a
// plug-in that nobody uses.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "AsyncRpcCommon/tasks/SendTaskCallback.h"
#include "AsyncRpcCommon/tasks/SendTaskScope.h"
#include "controller_test_support.h"
#include "core/process/ProcessServices.h"
#include "system_log_recorder.h"

namespace {

using probetest::AgentWithPlugins;

constexpr const char* kId = "Probe";
// A short manager wake interval, so that checks come soon after they are due.
constexpr const char* kFastManager =
    "<worker_process_manager><loop_wakeup_timeout>300</loop_wakeup_timeout>"
    "<agent_register_timeout>%REGISTER%</agent_register_timeout></worker_process_manager>";

std::string Sections(int registerTimeoutMs) {
    std::string text = kFastManager;
    text.replace(text.find("%REGISTER%"), 10, std::to_string(registerTimeoutMs));
    return text;
}

// The captured texts that contain the fragment, in order.
std::vector<std::string> TextsWith(const std::string& fragment) {
    return zvtest::TextsOf(zvtest::LinesContaining(fragment));
}

class PluginSupervisionTest : public AgentWithPlugins {
protected:
    void TearDown() override {
        // What the probes did tells most about a failure.
        if (HasFailure()) {
            for (const auto& event : probes.Events())
                std::cerr << "probe " << event.pid << ": " << event.text << "\n";
            if (::getenv("ZV_TEST_DUMP_LOG")) {
                for (const auto& line : zvtest::CapturedLog()) std::cerr << line.full << "\n";
            }
        }
        AgentWithPlugins::TearDown();
    }
    // A probe plug-in with the probe flags and further manifest members;
    // the manager started with the ping wait given.
    void StartProbe(const std::string& flags, const std::string& members,
                    int registerTimeoutMs = 5000) {
        const std::string exe = probetest::InstallProbe(plugins.path() / "bin" / kId);
        const std::string arguments = flags.empty() ? "" : "\"probe=" + flags + "\"";
        Manifest("probe.Agent.plugin", probetest::ProbeManifest(kId, exe, arguments, members));
        Start("", Sections(registerTimeoutMs));
    }
    // Starts the plug-in through a proxy that is released at once.
    void Use() {
        Manager().GetWorkerProcessProxy(kId, true);
        ASSERT_TRUE(probes.WaitCount("registered", 1));
    }
    static double Uptime() {
        return ywCore::ProcessServices::instance()->GetProcessStopwatch().GetElapsedSeconds();
    }
    // Waits until the idle time-out has passed since the last activity, then
    // for a further idle check of the plug-in, which must find the text.
    void ExpectIdleCheckPastTimeoutWith(const std::string& text, double idleSeconds) {
        const auto controller = Controller(kId);
        ASSERT_TRUE(zvtest::WaitUntil(
            [&] { return Uptime() > controller->GetLastActivity() + idleSeconds + 0.3; },
            std::chrono::milliseconds(10000)));
        zvtest::ClearLog();
        ASSERT_TRUE(zvtest::WaitUntil([&] { return zvtest::AnyLogContains(text); },
                                      std::chrono::milliseconds(5000)))
            << text;
    }

    agenttest::SystemLogRecorder systemLog;
};

// ---- watchdog ----

struct WatchdogCase {
    const char* name;
    const char* flags;
    const char* failuresBeforeRestart;
    // The watchdog's warnings in order, after "failed watchdog request ".
    std::vector<std::string> warnings;
    // Processes started by the end: more than one means restarts.
    std::size_t processes;
};

void PrintTo(const WatchdogCase& c, std::ostream* os) {
    *os << c.name;
}

class WatchdogTest : public PluginSupervisionTest,
                     public ::testing::WithParamInterface<WatchdogCase> {};

TEST_P(WatchdogTest, CountsFailedPingsAndRestartsAtTheLimit) {
    const WatchdogCase& c = GetParam();
    StartProbe(c.flags,
               ",\"watchDogInterval\":\"0:0:1\",\"idleShutdownTimeout\":\"none\","
               "\"watchDogFailuresBeforeRestart\":\"" +
                   std::string(c.failuresBeforeRestart) + "\"");
    Use();
    const long first = probes.PidsOf("registered").front();
    if (c.processes > 1) {
        ASSERT_TRUE(probes.WaitCount("registered", c.processes, std::chrono::milliseconds(30000)));
    } else {
        ASSERT_TRUE(probes.WaitCount("message infraPing", 3));
        ASSERT_TRUE(zvtest::WaitUntil(
            [] { return zvtest::LinesContaining("watchdog task completed").size() >= 3; }));
    }
    const std::string marker = "] failed watchdog request ";
    // The watchdog's own lines (the system log's echo quotes them).
    std::vector<std::string> lines;
    for (const auto& text : TextsWith(marker)) {
        if (text.rfind("Plugin [", 0) == 0) lines.push_back(text);
    }
    std::vector<std::string> warnings;
    for (std::size_t i = 0; i < lines.size() && i < c.warnings.size(); ++i)
        warnings.push_back(lines[i].substr(lines[i].find(marker) + marker.size()));
    EXPECT_EQ(c.warnings, warnings);
    if (!lines.empty()) {
        EXPECT_EQ(0u, lines.front().find("Plugin [Probe], PID [" + std::to_string(first) + "]"))
            << lines.front();
    }
    std::vector<std::string> entries;
    for (const auto& entry : agenttest::SystemLogRecorder::Recorded()) {
        if (entry.text.find("watchdog") != std::string::npos) entries.push_back(entry.text);
    }
    if (c.processes > 1) {
        // Each restart's text goes to the system log as well, and the
        // plug-in is asked to stop before the new process comes.
        std::string terminated;
        for (const auto& w : c.warnings) {
            if (terminated.empty() && w.find("will be terminated.") != std::string::npos)
                terminated = "Plugin [Probe], PID [" + std::to_string(first) + marker + w;
        }
        ASSERT_FALSE(entries.empty());
        EXPECT_NE(std::string::npos, entries.front().find(terminated)) << entries.front();
        ASSERT_FALSE(probes.PidsOf("shutdown 10000").empty());
        EXPECT_EQ(first, probes.PidsOf("shutdown 10000").front());
    } else {
        EXPECT_TRUE(entries.empty());
        EXPECT_EQ(std::vector<long>{first}, probes.PidsOf("start"));
        const auto completed = TextsWith("watchdog task completed");
        for (const auto& line : completed)
            EXPECT_NE(std::string::npos, line.find("returns [0]")) << line;
        const auto checks = TextsWith("sec(s), failure count [");
        ASSERT_FALSE(checks.empty());
        EXPECT_NE(std::string::npos, checks.back().find(", failure count [0]")) << checks.back();
    }
}

// A restart does not clear the count: only a passed ping does, so with a
// limit of 0 each later failure restarts again.
const WatchdogCase kWatchdogCases[] = {
    {"ValidAnswersKeepTheCountAtZero", "", "1", {}, 1},
    {"EmptyResponseStatusPasses", "pingempty", "1", {}, 1},
    {"ThirdFailureOfThreeRestarts",
     "pingfail",
     "3",
     {"[1] time(s) of [3] allowed.", "[2] time(s) of [3] allowed.", "[3] time(s) of [3] allowed.",
      "[3] time(s) and will be terminated."},
     2},
    {"ZeroRestartsAtEachFailure",
     "pingfail",
     "0",
     {"[1] time(s) of [0] allowed.", "[1] time(s) and will be terminated.",
      "[2] time(s) of [0] allowed.", "[2] time(s) and will be terminated."},
     3},
};

INSTANTIATE_TEST_SUITE_P(Limits, WatchdogTest, ::testing::ValuesIn(kWatchdogCases),
                         [](const ::testing::TestParamInfo<WatchdogCase>& info) {
                             return std::string(info.param.name);
                         });

// A plug-in that never answers holds its ping for the whole wait; no second
// ping starts meanwhile, and only a passed ping would clear the count.
TEST_F(PluginSupervisionTest, NeverTwoPingsOfOnePluginAtOnce) {
    StartProbe("pingnone",
               ",\"watchDogInterval\":\"0:0:0.5\",\"idleShutdownTimeout\":\"none\","
               "\"watchDogFailuresBeforeRestart\":\"100\"",
               2000);
    Use();
    ASSERT_TRUE(zvtest::WaitUntil(
        [] { return zvtest::LinesContaining("watchdog task completed").size() >= 3; },
        std::chrono::milliseconds(20000)));
    std::vector<std::string> steps;
    for (const auto& text : zvtest::LogTexts()) {
        if (text.find("sending watchdog message") != std::string::npos) steps.push_back("send");
        if (text.find("watchdog task completed") != std::string::npos) steps.push_back("done");
    }
    for (std::size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(i % 2 == 0 ? "send" : "done", steps[i]) << "step " << i;
    const auto warnings = TextsWith("] failed watchdog request [");
    ASSERT_GE(warnings.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NE(std::string::npos, warnings[i].find("request [" + std::to_string(i + 1) + "]"))
            << warnings[i];
    }
}

// An agent that stops while a ping waits for its answer learns nothing about
// the plug-in from that ping: no failure, no restart, no system-log warning.
TEST_F(PluginSupervisionTest, StopDuringAPingIsNoFailedPing) {
    StartProbe("pingnone", ",\"watchDogInterval\":\"0:0:0.5\",\"idleShutdownTimeout\":\"none\"",
               60000);
    Use();
    ASSERT_TRUE(zvtest::WaitUntil([] { return zvtest::AnyLogContains("sending watchdog message"); },
                                  std::chrono::milliseconds(10000)));
    Manager().Stop(10000);
    ASSERT_TRUE(
        zvtest::WaitUntil([] { return zvtest::AnyLogContains("watchdog task completed"); }));
    EXPECT_FALSE(zvtest::AnyLogContains("] failed watchdog request ["));
    for (const auto& entry : agenttest::SystemLogRecorder::Recorded())
        EXPECT_EQ(std::string::npos, entry.text.find("watchdog")) << entry.text;
    EXPECT_TRUE(probes.PidsOf("shutdown 10000").empty());
}

// ---- idle ----

constexpr const char* kIdleMembers =
    ",\"idleShutdownTimeout\":\"0:0:2\",\"watchDogInterval\":\"none\"";

TEST_F(PluginSupervisionTest, UnusedPluginIsShutDownAfterItsIdleTime) {
    StartProbe("", kIdleMembers);
    Use();
    const long pid = probes.PidsOf("registered").front();
    ASSERT_TRUE(probes.WaitCount("exit", 1, std::chrono::milliseconds(15000)));
    const auto idle = TextsWith("no tasks, no references, shutdown was initiated. IdleTimeout [");
    ASSERT_EQ(1u, idle.size());
    const auto value = idle.front().substr(idle.front().rfind('[') + 1);
    EXPECT_GT(std::stod(value), 2.0) << idle.front();
    EXPECT_EQ(std::vector<long>{pid}, probes.PidsOf("shutdown 10000"));
    EXPECT_EQ(std::vector<long>{pid}, probes.PidsOf("exit"));
    // It is not wanted any more: nothing starts it again.
    EXPECT_EQ(1u, probes.PidsOf("start").size());
}

TEST_F(PluginSupervisionTest, HeldProxyKeepsThePluginRunning) {
    StartProbe("", kIdleMembers);
    auto proxy = std::make_unique<WorkerProcessProxy_t>(Manager().GetWorkerProcessProxy(kId, true));
    ExpectIdleCheckPastTimeoutWith("allowedTimeout [2] s, Timeout since release [", 2.0);
    EXPECT_TRUE(probes.PidsOf("shutdown 10000").empty());
    EXPECT_FALSE(zvtest::AnyLogContains("shutdown was initiated"));
    // Released, it idles out like any other.
    proxy.reset();
    EXPECT_TRUE(probes.WaitCount("exit", 1, std::chrono::milliseconds(15000)));
}

TEST_F(PluginSupervisionTest, PendingTaskKeepsThePluginRunning) {
    StartProbe("", kIdleMembers);
    Use();
    auto& tasks = TaskExecuter::instance()->GetSyncTaskManager();
    auto task = std::make_unique<ywAsyncRpcCommon::SendTaskScope>(
        std::make_shared<ywAsyncRpcCommon::SimpleCallbackBase>(
            &tasks, Controller(kId)->GetDeviceID(), "probe_pending"));
    ExpectIdleCheckPastTimeoutWith("tasks number [1], send tasks [1], received tasks [0]", 2.0);
    EXPECT_TRUE(probes.PidsOf("shutdown 10000").empty());
    task.reset();
    EXPECT_TRUE(probes.WaitCount("exit", 1, std::chrono::milliseconds(15000)));
}

}  // namespace
