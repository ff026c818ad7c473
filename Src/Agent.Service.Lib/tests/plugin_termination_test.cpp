// Ending a plug-in's process: the shut-down request and the wait for it,
// the signals after it, the discovery plug-in's kill mode when signals
// cannot be sent, and the manager's stop with plug-ins in every state.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller_test_support.h"
#include "core/errors/exceptions.h"
#include "core/threading/Stopwatch.h"
#include "netsys/ProcessCreation.h"
#include "wait_until.h"

namespace {

using probetest::AgentWithPlugins;

constexpr const char* kQuiet = ",\"idleShutdownTimeout\":\"none\",\"watchDogInterval\":\"none\"";

// Running, not merely waiting to be reaped.
bool Alive(long pid) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
    const std::string stat = zvtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The number in the first captured text that holds the fragment, read after
// the fragment; -1 when there is none.
long NumberAfter(const std::string& fragment) {
    const auto lines = zvtest::LinesContaining(fragment);
    if (lines.empty()) return -1;
    const auto& text = lines.front().text;
    return std::stol(text.substr(text.find(fragment) + fragment.size()));
}

class TerminationTest : public AgentWithPlugins {
protected:
    // A probe plug-in of that id with the probe flags.
    void Probe(const std::string& id, const std::string& flags = "") {
        const std::string exe = probetest::InstallProbe(plugins.path() / "bin" / id);
        const std::string arguments = flags.empty() ? "" : "\"probe=" + flags + "\"";
        Manifest(id + ".Agent.plugin", probetest::ProbeManifest(id, exe, arguments, kQuiet));
    }
    // Starts the plug-in through a proxy released at once; its pid.
    long Use(const std::string& id) {
        const std::size_t before = probes.PidsOf("registered").size();
        Manager().GetWorkerProcessProxy(id, false);
        EXPECT_TRUE(probes.WaitCount("registered", before + 1));
        return static_cast<long>(Controller(id)->GetProcessId());
    }
};

// ---- the shut-down ladder ----

// A plug-in that ignores "wph_Shutdown" and SIGTERM: the whole wait passes,
// nothing is left for SIGTERM, and SIGKILL ends it.
TEST_F(TerminationTest, IgnoredShutdownIsEndedBySignalsAfterTheWait) {
    Probe("Probe", "ignoreshutdown,trapterm");
    Start();
    const long pid = Use("Probe");
    const auto controller = Controller("Probe");
    const auto info = controller->GetProcessInfo();
    ywCore::BestResStopwatch elapsed(true);
    controller->ShutdownWorkerProcess(2000);
    EXPECT_GE(elapsed.GetElapsedSeconds(), 1.9);
    EXPECT_EQ(std::vector<long>{pid}, probes.PidsOf("shutdown 2000"));
    EXPECT_EQ(0, NumberAfter("ignoring shutdown, wait ["));
    // SIGKILL is sent without a wait for its effect.
    ASSERT_EQ(0u, info->WaitForExit(5000));
    EXPECT_EQ(-SIGKILL, info->GetExitCode().second);
    EXPECT_FALSE(Alive(pid));
}

// While the manager stops, a plug-in that ignores the request gets at most
// half the time left before the signals, and SIGTERM gets its share.
TEST_F(TerminationTest, StoppingManagerHalvesTheFurtherWait) {
    Probe("Probe", "ignoreshutdown,trapterm");
    Start();
    const long pid = Use("Probe");
    const auto controller = Controller("Probe");
    const auto info = controller->GetProcessInfo();
    Manager().StopThread(10000);
    ywCore::BestResStopwatch elapsed(true);
    controller->ShutdownWorkerProcess(4000);
    const long further = NumberAfter("ignoring shutdown, wait [");
    EXPECT_LE(further, 2000);
    EXPECT_GE(further, 1500);
    EXPECT_LT(elapsed.GetElapsedSeconds(), 4.5);
    EXPECT_TRUE(probes.WaitCount("SIGTERM", 1, std::chrono::milliseconds(0)));
    EXPECT_EQ(std::vector<long>{pid}, probes.PidsOf("SIGTERM"));
    ASSERT_EQ(0u, info->WaitForExit(5000));
    EXPECT_EQ(-SIGKILL, info->GetExitCode().second);
}

// A shut-down acts on the process it found when it began. The controller
// reaches the agent through this manager, which holds one chosen thread at
// its first call for the agent state, after the shut-down has looked at its
// process: meanwhile the process dies and the manager starts a new one.
class GatedManager : public IWorkerProcessManager {
public:
    void Use(IWorkerProcessManager& real) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_real = &real;
        m_gated = std::thread::id();
        m_reached = false;
        m_open = false;
    }
    // The next call of GetHost on the calling thread waits until Open.
    void Arm() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_gated = std::this_thread::get_id();
    }
    bool WaitReached() {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_reached; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_open = true;
        m_changed.notify_all();
    }

    IPluginHost& GetHost() override {
        std::unique_lock<std::mutex> lock(m_lock);
        if (m_gated == std::this_thread::get_id() && !m_reached) {
            m_reached = true;
            m_changed.notify_all();
            m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_open; });
        }
        lock.unlock();
        return m_real->GetHost();
    }
    int Wakeup() override { return m_real->Wakeup(); }
    ywCore::event_handle_t GetShutdownEvent() override { return m_real->GetShutdownEvent(); }
    void AddIpcEndpoint(const utf_string& protocol, const utf_string& endpoint) override {
        m_real->AddIpcEndpoint(protocol, endpoint);
    }
    bool RemoveIpcEndpoint(const utf_string& protocol, const utf_string& endpoint) override {
        return m_real->RemoveIpcEndpoint(protocol, endpoint);
    }
    bool EnsurePreload(const utf_string& pluginId, const utf_string& deviceId) override {
        return m_real->EnsurePreload(pluginId, deviceId);
    }
    PluginManifest_t GetPluginInfo(const utf_string& pluginId) override {
        return m_real->GetPluginInfo(pluginId);
    }
    PluginRestartTimer_t GetPluginRestartTimer() override {
        return m_real->GetPluginRestartTimer();
    }
    double GetIdleShutdownTimeout() override { return m_real->GetIdleShutdownTimeout(); }
    DWORD GetWaitRegisterTimeout() override { return m_real->GetWaitRegisterTimeout(); }

private:
    IWorkerProcessManager* m_real = nullptr;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::thread::id m_gated;
    bool m_reached = false;
    bool m_open = false;
};

TEST_F(TerminationTest, ShutdownThatBeganBeforeARestartLeavesTheNewProcessRunning) {
    // Controllers keep their manager until the agent state goes, after the
    // test's own objects.
    static GatedManager* const gate = new GatedManager;
    WorkerProcessManager& manager = Manager();
    gate->Use(manager);
    manager.SetControllerFactory([](IWorkerProcessManager&, const PluginManifest_t& manifest) {
        return std::make_shared<WorkerProcessController>(*gate, manifest);
    });
    Probe("Probe");
    Start();
    const long first = Use("Probe");
    const auto controller = Controller("Probe");
    auto shutdown = std::async(std::launch::async, [controller] {
        gate->Arm();
        controller->ShutdownWorkerProcess(5000);
    });
    ASSERT_TRUE(gate->WaitReached());
    // The plug-in is still wanted, so its death brings a new process.
    ASSERT_EQ(0, ::kill(static_cast<pid_t>(first), SIGKILL));
    ASSERT_TRUE(probes.WaitCount("registered", 2));
    const long second = probes.PidsOf("registered").back();
    gate->Open();
    shutdown.get();
    EXPECT_TRUE(Alive(second));
    EXPECT_EQ(second, static_cast<long>(controller->GetProcessId()));
    EXPECT_TRUE(probes.PidsOf("shutdown 5000").empty());
}

// ---- termination through the discovery plug-in ----

struct KillCase {
    const char* name;
    // The plug-in whose process cannot be signalled.
    const char* pluginId;
    mode_t discoveryMode;
    bool result;
    bool killStarted;
    const char* logged;
};

void PrintTo(const KillCase& c, std::ostream* os) {
    *os << c.name;
}

// The agent's log folder for the kill mode's log, given through the
// environment the agent reads it from.
class KillThroughDiscoveryBase : public TerminationTest {
protected:
    void SetUp() override {
        TerminationTest::SetUp();
        const char* logs = ::getenv("zviagent_logs");
        m_previousLogs = logs ? logs : "";
        m_hadLogs = logs != nullptr;
    }
    void TearDown() override {
        if (m_hadLogs) {
            ::setenv("zviagent_logs", m_previousLogs.c_str(), 1);
        } else {
            ::unsetenv("zviagent_logs");
        }
        TerminationTest::TearDown();
    }
    // A folder whose name holds a blank, as the agent's log folder.
    std::string LogFolder() {
        const std::string logs = probes.str("log folder");
        boost::filesystem::create_directories(logs);
        ::setenv("zviagent_logs", logs.c_str(), 1);
        return logs;
    }

private:
    std::string m_previousLogs;
    bool m_hadLogs = false;
};

class KillThroughDiscoveryTest : public KillThroughDiscoveryBase,
                                 public ::testing::WithParamInterface<KillCase> {};

// A record of a process that has ended and been reaped: signals to its pid
// fail.
ywnetsys::ExecProcInfo_ptr_t GoneProcess() {
    const auto ended =
        ywnetsys::Create_Process("/bin/true", std::vector<std::string>{}, nullptr, nullptr, false);
    EXPECT_EQ(0u, ended->WaitForExit(10000));
    return std::make_shared<ywnetsys::ExecProcInfo>("gone", ended->GetPid());
}

TEST_P(KillThroughDiscoveryTest, SignalsThatFailAskTheDiscoveryPluginsKillMode) {
    const KillCase& c = GetParam();
    // The fake discovery program writes its arguments, one a line.
    const std::string fake = plugins.str("discovery/fake_discovery");
    boost::filesystem::create_directories(plugins.path() / "discovery");
    zvtest::WriteFile(fake, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                probes.str("kill_args.tmp") + "\"\nmv \"" +
                                probes.str("kill_args.tmp") + "\" \"" + probes.str("kill_args") +
                                "\"\n");
    ::chmod(fake.c_str(), c.discoveryMode);
    Manifest("discovery.Agent.plugin", probetest::ProbeManifest("Discovery", fake, "", kQuiet));
    Probe("Probe");
    const std::string logs = LogFolder();
    Start();

    const auto gone = GoneProcess();
    const auto controller = Controller(c.pluginId);
    controller->SetProcessInfo(gone);
    EXPECT_EQ(c.result, controller->TerminateWorkerProcess(gone, 3000));
    EXPECT_EQ(0, controller->GetProcessId());
    const std::string pid = std::to_string(gone->GetPid());
    EXPECT_TRUE(zvtest::AnyLogContains("failed to terminate worker process ID [" + pid +
                                       "]. Error [" + std::to_string(ESRCH) + "]"));
    EXPECT_TRUE(zvtest::AnyLogContains(c.logged)) << c.logged;
    if (c.killStarted) {
        EXPECT_EQ("kill_pid=" + pid + "\nterm_wait=3000\nlogfile=true\nlogfilename=" + logs +
                      "/Discovery\n",
                  zvtest::ReadFile(probes.str("kill_args")));
    } else {
        EXPECT_FALSE(boost::filesystem::exists(probes.str("kill_args")));
    }
}

const KillCase kKillCases[] = {
    {"KillProcessGetsOneArgumentPerValue", "Probe", 0755, true, true,
     "requesting Plugin [Discovery] to kill process PID ["},
    {"DiscoveryPluginsOwnProcessIsNotHandedToItself", "Discovery", 0755, false, false,
     "failed to terminate worker process ID ["},
    {"UntrustedDiscoveryExecutableIsRefused", "Probe", 0775, false, false,
     "/discovery/fake_discovery] is not trusted: owner ["},
};

INSTANTIATE_TEST_SUITE_P(Cases, KillThroughDiscoveryTest, ::testing::ValuesIn(kKillCases),
                         [](const ::testing::TestParamInfo<KillCase>& info) {
                             return std::string(info.param.name);
                         });

#ifdef ZV_DISCOVERY_PROGRAM
// The discovery program itself in its kill mode: a child of the agent that
// the agent cannot signal is handed to it, and what it did is in its log
// under the agent's log folder.
class KillThroughDiscoveryProgramTest : public KillThroughDiscoveryBase {
protected:
    void SetUp() override {
        KillThroughDiscoveryBase::SetUp();
        const auto program = plugins.path() / "discovery" / "Zorvik.Agent.Discovery.Plugin";
        boost::filesystem::create_directories(program.parent_path());
        boost::filesystem::copy_file(ZV_DISCOVERY_PROGRAM, program,
                                     boost::filesystem::copy_options::overwrite_existing);
        ::chmod(program.c_str(), 0755);
        Manifest("Discovery.Agent.plugin",
                 probetest::ProbeManifest("Discovery", program.string(), "", kQuiet));
        Probe("Probe");
        m_logs = LogFolder();
        Start();
    }
    // Every log file the kill mode wrote there, once its last line is in:
    // the agent's wait may end with the target, before the kill mode ends.
    std::string KillLog() const {
        std::string text;
        zvtest::WaitUntil(
            [&] {
                text = ReadKillLog();
                return text.find("Plugin exits") != std::string::npos;
            },
            std::chrono::seconds(10));
        return text;
    }

private:
    std::string ReadKillLog() const {
        std::string text;
        for (const auto& entry : boost::filesystem::directory_iterator(m_logs)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("Discovery.", 0) == 0) text += zvtest::ReadFile(entry.path().string());
        }
        return text;
    }

    std::string m_logs;
};

// A process the test started, ended with the test whatever happened to it.
struct KilledAtTestEnd {
    ywnetsys::ExecProcInfo_ptr_t process;
    ~KilledAtTestEnd() {
        if (process->WaitForExit(0) == 0) return;
        ::kill(process->GetPid(), SIGKILL);
        process->WaitForExit(5000);
    }
};

// A child of the agent, and so a sibling of the kill process, is ended by
// it with SIGTERM.
TEST_F(KillThroughDiscoveryProgramTest, SiblingIsEndedByTheKillMode) {
    const auto target = ywnetsys::Create_Process("/bin/sleep", std::vector<std::string>{"60"},
                                                 nullptr, nullptr, false);
    const KilledAtTestEnd end{target};
    const std::string pid = std::to_string(target->GetPid());
    EXPECT_TRUE(Controller("Probe")->TerminateWorkerProcessViaDiscovery(target, 5000));
    ASSERT_EQ(0u, target->WaitForExit(5000));
    EXPECT_EQ(-SIGTERM, target->GetExitCode().second);
    const std::string log = KillLog();
    EXPECT_NE(std::string::npos,
              log.find("attempt to kill process [" + pid + "], timeout [5000] succeeded"))
        << log;
}

// A process that has gone when the kill mode looks is not signalled; the
// kill mode's end ends the agent's wait.
TEST_F(KillThroughDiscoveryProgramTest, GoneProcessIsOnlyLogged) {
    const auto gone = GoneProcess();
    const auto controller = Controller("Probe");
    controller->SetProcessInfo(gone);
    ywCore::BestResStopwatch elapsed(true);
    EXPECT_TRUE(controller->TerminateWorkerProcess(gone, 20000));
    EXPECT_LT(elapsed.GetElapsedSeconds(), 15.0);
    const std::string pid = std::to_string(gone->GetPid());
    EXPECT_TRUE(
        zvtest::AnyLogContains("requesting Plugin [Discovery] to kill process PID [" + pid));
    const std::string log = KillLog();
    for (const std::string& fragment :
         {"Invalid path: /proc/" + pid + "/stat is not a regular file!",
          std::string("Invalid parent pid, ppid ["),
          "attempt to kill process [" + pid + "], timeout [20000] failed"}) {
        EXPECT_NE(std::string::npos, log.find(fragment)) << fragment << " in\n" << log;
    }
}
#endif

// ---- the manager's stop ----

// Two running plug-ins, the discovery plug-in among them, and one whose
// registration never completes: the stop ends the registration, unloads the
// discovery plug-in last and leaves no process behind, well within its wait.
TEST_F(TerminationTest, StopEndsEveryPluginWithDiscoveryLast) {
    Probe("Discovery");
    Probe("Alpha");
    Probe("Mute", "noregister");
    Start();
    const long discovery = Use("Discovery");
    const long alpha = Use("Alpha");
    auto mute = std::async(std::launch::async,
                           [this] { return Manager().GetWorkerProcessProxy("Mute", false); });
    ASSERT_TRUE(probes.WaitCount("register-ignored", 1));
    const long muted = probes.PidsOf("register-ignored").front();

    ywCore::BestResStopwatch elapsed(true);
    Manager().Stop(30000);
    EXPECT_LT(elapsed.GetElapsedSeconds(), 30.0);
    ASSERT_EQ(std::future_status::ready, mute.wait_for(std::chrono::seconds(5)));
    try {
        mute.get();
        ADD_FAILURE() << "a proxy of a plug-in that never registered";
    } catch (const ywException& e) {
        EXPECT_EQ(1u, e.GetErrorCode());
    }

    std::vector<long> order;
    for (const auto& event : probes.Events()) {
        if (event.text == "exit") order.push_back(event.pid);
    }
    ASSERT_EQ(3u, order.size());
    EXPECT_EQ(discovery, order.back());
    EXPECT_NE(order.end(), std::find(order.begin(), order.end(), alpha));
    EXPECT_NE(order.end(), std::find(order.begin(), order.end(), muted));
    for (const long pid : {discovery, alpha, muted}) EXPECT_FALSE(Alive(pid)) << pid;
}

}  // namespace
