// Failed starts of plug-in processes: the reports to the server, the
// growing restart delay that never holds the manager's thread, the errors
// of a proxy request, and a registration that the agent's stop ends.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "controller_test_support.h"
#include "core/errors/exceptions.h"

namespace {

using probetest::AgentWithPlugins;
using probetest::InstallProbe;
using probetest::ProbeManifest;

// The restart delays start at firstRetryTime seconds.
std::string RestartTimer(double first) {
    return "<plugin_restart_timer><firstRetryTime>" + std::to_string(first) +
           "</firstRetryTime></plugin_restart_timer>";
}
std::string RegisterWait(long ms) {
    return "<worker_process_manager><agent_register_timeout>" + std::to_string(ms) +
           "</agent_register_timeout></worker_process_manager>";
}

class PluginRestart : public AgentWithPlugins {
protected:
    void Command(const std::string& line) { zvtest::WriteFile(probes.str("command"), line); }
    // The monotonic start times of the probes, in start order.
    std::vector<long long> StartTimes() {
        std::vector<long long> times;
        for (const long pid : probes.PidsOf("start")) {
            times.push_back(std::stoll(probes.DumpValue(pid, "monotonic_ms=")));
        }
        return times;
    }
    // The messages to the server whose logged text holds the part.
    static std::size_t Sent(const std::string& part) {
        std::size_t count = 0;
        for (const auto& line : zvtest::LinesContaining("sending message to ZUR: ")) {
            if (line.text.find(part) != std::string::npos) ++count;
        }
        return count;
    }
    // The reports of plug-in "p" the agent sent towards the server, with
    // the count of the message's data.
    std::size_t Reports(const std::string& type) {
        return zvtest::LinesContaining("plugin [p], failure count [" +
                                       std::string(type == "failed" ? "1" : "0") + "]")
            .size();
    }
};

// Starts of a probe that exits at once follow after d, 2d and 4d; the
// server hears of the first failure once and of the next success once, and
// a success starts the series again at d.
TEST_F(PluginRestart, FailedStartsBackOffAndReportOnlyTheChanges) {
    constexpr double d = 0.4;
    InstallProbe(plugins.path() / "probe");
    Manifest("p.Agent.plugin", ProbeManifest("p", "probe"));
    Command("exit");
    Start("", RestartTimer(d) + RegisterWait(60000));
    auto waiting = std::async(std::launch::async,
                              [this] { return Manager().GetWorkerProcessProxy("p", false); });
    ASSERT_TRUE(probes.WaitCount("start", 4));
    Command("");
    WorkerProcessProxy_t proxy = waiting.get();
    ASSERT_TRUE(probes.WaitCount("registered", 1));
    const auto times = StartTimes();
    ASSERT_GE(times.size(), 5u);
    for (int i = 1; i <= 4; ++i) {
        SCOPED_TRACE(i);
        const long long gap = times[i] - times[i - 1];
        const long long delay = static_cast<long long>(d * 1000) << (i - 1);
        EXPECT_GE(gap, delay);
        EXPECT_LT(gap, delay + 1500);
    }
    EXPECT_EQ(1u, Reports("failed"));
    EXPECT_EQ(1u, Reports("success"));
    EXPECT_EQ(1u, Sent("PluginStartFailed"));
    EXPECT_EQ(1u, Sent("PluginStartSuccessful"));
    EXPECT_EQ(0, Controller("p")->GetProcessFailureCount());

    // After the success a failure waits d again, not 16d.
    Command("exit");
    const long pid = Controller("p")->GetProcessId();
    ASSERT_EQ(0, ::kill(static_cast<pid_t>(pid), SIGKILL));
    ASSERT_TRUE(probes.WaitCount("start", 7));
    Command("");
    const auto later = StartTimes();
    // Far below 16d, with room for a loaded machine to start the process late.
    EXPECT_LT(later[6] - later[5], static_cast<long long>(8 * d * 1000));
    EXPECT_EQ(2u, Reports("failed"));
    EXPECT_EQ(2u, Sent("PluginStartFailed"));
}

// A probe that dies right after each registration is started again after
// d, 2d and 4d, not at once, and the server hears of the failure once. Once
// a process runs past the healthy time the start counts as a success
// (reported once, failure count 0); that process's later death restarts it
// at once, without a failure.
TEST_F(PluginRestart, DeathsSoonAfterRegisteringBackOffUntilARunLasts) {
    constexpr double d = 0.4;
    struct HealthyRun {
        HealthyRun() { WorkerProcessController::SetMinHealthyRunMs(1500); }
        ~HealthyRun() { WorkerProcessController::SetMinHealthyRunMs(0); }
    } const healthyRun;
    InstallProbe(plugins.path() / "probe");
    Manifest("p.Agent.plugin", ProbeManifest("p", "probe"));
    Command("crashregistered");
    Start("", RestartTimer(d) + RegisterWait(60000));
    { const WorkerProcessProxy_t proxy = Manager().GetWorkerProcessProxy("p", false); }
    ASSERT_TRUE(probes.WaitCount("crash", 4));
    Command("");
    const auto times = StartTimes();
    ASSERT_GE(times.size(), 4u);
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        const long long gap = times[i] - times[i - 1];
        const long long delay = static_cast<long long>(d * 1000) << (i - 1);
        EXPECT_GE(gap, delay);
        EXPECT_LT(gap, delay + 1500);
    }
    EXPECT_GE(Controller("p")->GetProcessFailureCount(), 3);
    EXPECT_EQ(1u, Reports("failed"));
    EXPECT_EQ(1u, Sent("PluginStartFailed"));

    // The start after the probe stopped crashing lasts. Its report goes out
    // after the count is cleared, from another thread.
    ASSERT_TRUE(zvtest::WaitUntil([this] { return Controller("p")->GetProcessFailureCount() == 0; },
                                  std::chrono::seconds(20)));
    ASSERT_TRUE(zvtest::WaitUntil(
        [this] { return Reports("success") != 0 && Sent("PluginStartSuccessful") != 0; },
        std::chrono::seconds(20)));
    EXPECT_EQ(1u, Reports("success"));
    EXPECT_EQ(1u, Sent("PluginStartSuccessful"));
    const std::size_t registrations = probes.PidsOf("registered").size();
    const long pid = Controller("p")->GetProcessId();
    ASSERT_EQ(0, ::kill(static_cast<pid_t>(pid), SIGKILL));
    ASSERT_TRUE(probes.WaitCount("registered", registrations + 1));
    EXPECT_EQ(0, Controller("p")->GetProcessFailureCount());
    EXPECT_EQ(1u, Reports("failed"));
}

TEST_F(PluginRestart, AFirstStartThatSucceedsReportsNothing) {
    InstallProbe(plugins.path() / "probe");
    Manifest("p.Agent.plugin", ProbeManifest("p", "probe"));
    Start();
    const WorkerProcessProxy_t proxy = Manager().GetWorkerProcessProxy("p", false);
    EXPECT_FALSE(proxy.GetDeviceID().empty());
    EXPECT_EQ(0u, Reports("failed"));
    EXPECT_EQ(0u, Reports("success"));
}

// The manager's thread does not wait out one plug-in's back-off: another
// plug-in asked for meanwhile starts and answers.
TEST_F(PluginRestart, APluginWaitingOutItsDelayHoldsNoOtherStart) {
    InstallProbe(plugins.path() / "a" / "probe");
    InstallProbe(plugins.path() / "b" / "probe");
    Manifest("a.Agent.plugin", ProbeManifest("a", "a/probe", R"("probe=exit")"));
    Manifest("b.Agent.plugin", ProbeManifest("b", "b/probe"));
    Start("", RestartTimer(60) + RegisterWait(5000));
    auto a = std::async(std::launch::async, [this] {
        try {
            Manager().GetWorkerProcessProxy("a", false);
        } catch (const ywException&) {
        }
    });
    ASSERT_TRUE(probes.WaitCount("exit", 1));
    ASSERT_TRUE(zvtest::WaitUntil([this] { return Controller("a")->GetNextStartTime() > 0; }));
    const auto started = std::chrono::steady_clock::now();
    const WorkerProcessProxy_t b = Manager().GetWorkerProcessProxy("b", false);
    EXPECT_FALSE(b.GetDeviceID().empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(1u, probes.PidsOf("exit").size());
    a.get();
}

// A start that throws before any process exists (here an executable others
// may write) is retried on the same delays as a start whose process fails:
// while a caller waits 4 s with a first delay of 1.5 s, the start is tried
// at once and again at 1.5 s, and not before the next delay (3 s) is over.
TEST_F(PluginRestart, AStartThatThrowsIsRetriedAfterTheDelay) {
    InstallProbe(plugins.path() / "p" / "probe", 0775);
    Manifest("p.Agent.plugin", ProbeManifest("p", "p/probe"));
    Start("", RestartTimer(1.5) + RegisterWait(4000));
    EXPECT_THROW(Manager().GetWorkerProcessProxy("p", false), ywException);
    // Each start attempt names the executable once, before its check.
    EXPECT_EQ(2u, zvtest::LinesContaining("], exe path [").size());
    EXPECT_FALSE(zvtest::LinesContaining("is not trusted: owner [").empty());
    EXPECT_GT(Controller("p")->GetNextStartTime(), 0);
    EXPECT_TRUE(probes.Events().empty());
}

TEST_F(PluginRestart, ProxyRequestsFailWithTheWaitsCode) {
    InstallProbe(plugins.path() / "probe");
    Manifest("silent.Agent.plugin", ProbeManifest("silent", "probe", R"("probe=noregister")"));
    Manifest("noexe.Agent.plugin", R"({"id":"noexe","processType":"dll","fileName":"x"})");
    Start("", RegisterWait(1000));
    struct Case {
        const char* id;
        DWORD code;
        const char* text;
    } cases[] = {
        {"silent", 258, ", timeout [1000], wait failed [258L]"},
        {"noexe", 22, " - invalid plugin usage: pluginId [noexe]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        try {
            Manager().GetWorkerProcessProxy(c.id, false);
            ADD_FAILURE() << "no exception";
        } catch (const ywException& e) {
            EXPECT_EQ(c.code, e.GetErrorCode());
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.text)) << e.what();
        }
    }
}

// The agent stops while a plug-in never answers its registration: the
// request ends with code 1, the registration ends at once without counting
// a failure, and the stop does not wait for the plug-in.
TEST_F(PluginRestart, StoppingEndsAPendingRegistrationWithoutAFailure) {
    InstallProbe(plugins.path() / "probe");
    Manifest("p.Agent.plugin", ProbeManifest("p", "probe", R"("probe=noregister")"));
    WorkerProcessManager& manager = Start("", RegisterWait(60000));
    auto request = std::async(std::launch::async, [&manager]() -> DWORD {
        try {
            manager.GetWorkerProcessProxy("p", false);
        } catch (const ywException& e) {
            return e.GetErrorCode();
        }
        return 0;
    });
    ASSERT_TRUE(probes.WaitCount("register-ignored", 1));
    const auto controller = Controller("p");
    const pid_t pid = static_cast<pid_t>(controller->GetProcessId());
    auto stop = std::async(std::launch::async, [&manager] { return manager.Stop(30000); });
    ASSERT_EQ(std::future_status::ready, stop.wait_for(std::chrono::seconds(20)));
    ASSERT_EQ(std::future_status::ready, request.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(1u, request.get());
    EXPECT_EQ(0, controller->GetProcessFailureCount());
    EXPECT_EQ(0u, Reports("failed"));
    // The unload after the registration ended the process.
    EXPECT_TRUE(zvtest::WaitUntil([pid] { return ::kill(pid, 0) != 0; }));
}

}  // namespace
