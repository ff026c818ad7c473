// Plug-in processes started by their controller: the argument vector, the
// working directory and environment the child gets, the registration task
// and its device IDs, the usage proxies, and the trust rule for the
// executable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "controller_test_support.h"
#include "core/errors/exceptions.h"
#include "core/logging/logger.h"
#include "core/settings/CommandLineArgs.h"
#include "core/threading/ProcessSettings.h"

namespace {

using probetest::AgentWithPlugins;
using probetest::InstallProbe;
using probetest::ProbeManifest;

// The agent's own start-up arguments for the time of a test.
class StartupArguments {
public:
    explicit StartupArguments(const std::vector<std::string>& args)
        : m_saved(ywCore::ywProcessSettings::instance()->GetStartupInfo()) {
        std::vector<const char*> argv{"zviagent"};
        for (const auto& arg : args) argv.push_back(arg.c_str());
        ywCore::ywProcessSettings::instance()->SetStartupInfo(static_cast<int>(argv.size()),
                                                              argv.data());
    }
    ~StartupArguments() { ywCore::ywProcessSettings::instance()->SetStartupInfo(m_saved); }

private:
    ywCore::CommandLineArgs m_saved;
};

// A registration time-out that fails a start quickly.
constexpr const char* kShortRegisterWait =
    "<worker_process_manager><agent_register_timeout>3000</agent_register_timeout>"
    "</worker_process_manager>";

// The agent's IPC folder, which holds the sockets and the start reports.
boost::filesystem::path ReportFolder() {
    return boost::filesystem::path(zv::directories::GetAppDataDirectory()) / "ipc";
}

// The endpoint's socket file is in the agent's IPC folder.
bool SocketExists(const std::string& deviceId) {
    const boost::filesystem::path folder = ReportFolder();
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; ++it) {
        if (it->path().filename().string().find(deviceId) != std::string::npos) return true;
    }
    return false;
}

// The level the agent passes to its plug-ins: its own while it logs.
std::string AgentLevel() {
    ywCore::logger* log = ywCore::logger::instance();
    return std::to_string(log->is_enabled() ? log->get_log_levels() : 0);
}

class PluginLaunch : public AgentWithPlugins {
protected:
    // Asks for a proxy and returns the pid of the registered process.
    long StartPlugin(const std::string& id, WorkerProcessProxy_t* keep = nullptr) {
        WorkerProcessProxy_t proxy = Manager().GetWorkerProcessProxy(id, false);
        const auto controller = Controller(id);
        const long pid = controller ? controller->GetProcessId() : 0;
        if (keep) *keep = proxy;
        return pid;
    }
};

TEST_F(PluginLaunch, ArgumentsArriveAsOneVectorWithTheAgentsOptions) {
    const std::string logFile = plugins.str("log dir/agent.log");
    StartupArguments startup({"logfile=" + logFile, "debugbreak=YES"});
    const std::string exe = InstallProbe(plugins.path() / "p" / "probe");
    // A quote and a backslash in a path arrive unchanged.
    const std::string fipsDir = plugins.str("fips \\ \"dir\"");
    auto& provider = ProvisionClientLib::ProvisionTaskExecuter::instance()->GetProvider();
    const std::string savedModules = provider.modules_path;
    const bool savedFips = provider.fips;
    provider.modules_path = fipsDir;
    Manifest("p.Agent.plugin", ProbeManifest("p", "p/probe", R"("a=1 b=\"x y\"")", "", "True"));
    Start();
    // An agent in FIPS mode (its configuration's mode is read at the start).
    provider.fips = true;
    const long pid = StartPlugin("p");
    provider.modules_path = savedModules;
    provider.fips = savedFips;
    ASSERT_NE(0, pid);
    const auto controller = Controller("p");
    const std::vector<std::string> expected{
        exe,
        "ep=" + AgentRpcService::instance()->GetLrpcEndpoint(),
        "id=" + controller->GetDeviceID(),
        "ipc=ipc_mq_v1",
        "a=1",
        "b=x y",
        "logfile=" + logFile,
        "loglevel=" + AgentLevel(),
        "/debugbreak",
        "fipsmodulepath=" + fipsDir,
        "fipscnf=" + provider.get_cnf_path(),
    };
    std::vector<std::string> argv;
    for (std::size_t i = 0;; ++i) {
        const auto values = probes.DumpValues(pid, "argv[" + std::to_string(i) + "]=");
        if (values.empty()) break;
        argv.push_back(values.front());
    }
    EXPECT_EQ(expected, argv);
    EXPECT_TRUE(boost::algorithm::ends_with(provider.get_cnf_path(), "/fips.cnf"));
    // The log keeps the command line as one text, paths quoted.
    EXPECT_EQ(1u, zvtest::LinesContaining("new process [" + std::to_string(pid) +
                                          "] was created with the following command line : [ep=")
                      .size());
    EXPECT_EQ(1u, zvtest::LinesContaining("a=1 b=\"x y\" logfile=\"" + logFile +
                                          "\" loglevel=" + AgentLevel() +
                                          " /debugbreak fipsmodulepath=\"" + fipsDir + "\"")
                      .size());
}

// fipsPaths, the agent's FIPS mode and start-up arguments, and a level the
// manifest names decide the optional ones.
TEST_F(PluginLaunch, OptionalArgumentsFollowFipsPathsAndTheAgentsOwnArguments) {
    InstallProbe(plugins.path() / "probe");
    struct Case {
        const char* id;
        const char* members;
        bool agentFips;
        bool fips;
        bool level;  // the agent's level is added
    } cases[] = {
        {"absent", "", true, true, true},
        {"empty", R"(,"fipsPaths":"")", true, true, true},
        {"yes", R"(,"fipsPaths":"Yes")", true, true, true},
        {"no", R"(,"fipsPaths":"false")", true, false, true},
        // An agent in plain mode keeps its plug-ins out of FIPS mode.
        {"plain", "", false, false, true},
        {"level", R"(,"commandLineArguments":"LogLevel=29")", true, true, false},
        {"flag", R"(,"commandLineArguments":"-loglevel")", true, true, false},
    };
    for (const auto& c : cases) {
        // Without the helper's fipsPaths member.
        Manifest(std::string(c.id) + ".Agent.plugin",
                 std::string("{\"id\":\"") + c.id + R"(","processType":"exe","fileName":"probe")" +
                     c.members + "}");
    }
    Start();
    auto& provider = ProvisionClientLib::ProvisionTaskExecuter::instance()->GetProvider();
    const bool savedFips = provider.fips;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        provider.fips = c.agentFips;
        const long pid = StartPlugin(c.id);
        provider.fips = savedFips;
        ASSERT_NE(0, pid);
        const std::vector<std::string> argv = probes.DumpValues(pid, "argv[");
        const std::size_t named = c.level ? 0 : 1;
        const std::size_t fipsAt = 4 + named + (c.level ? 1 : 0);
        EXPECT_EQ(
            c.fips ? 1u : 0u,
            probes.DumpValues(pid, "argv[" + std::to_string(fipsAt) + "]=fipsmodulepath=").size());
        EXPECT_EQ(
            c.fips ? 1u : 0u,
            probes.DumpValues(pid, "argv[" + std::to_string(fipsAt + 1) + "]=fipscnf=").size());
        EXPECT_EQ(fipsAt + (c.fips ? 2u : 0u), argv.size());
        EXPECT_EQ(c.level ? 1u : 0u,
                  probes.DumpValues(pid, "argv[4]=loglevel=" + AgentLevel()).size());
        for (const auto& value : argv) {
            EXPECT_EQ(std::string::npos, value.find("logfile")) << value;
            EXPECT_EQ(std::string::npos, value.find("debugbreak")) << value;
        }
    }
}

TEST_F(PluginLaunch, AnOpenQuoteFailsTheStartWithTheSplittersText) {
    InstallProbe(plugins.path() / "probe");
    Manifest("p.Agent.plugin", ProbeManifest("p", "probe", R"("a=\"open")"));
    Start("", kShortRegisterWait);
    EXPECT_THROW(Manager().GetWorkerProcessProxy("p", false), ywException);
    ASSERT_TRUE(zvtest::WaitUntil([] {
        return !zvtest::LinesContaining("Create_Process - cannot parse command line arguments [")
                    .empty();
    }));
    EXPECT_TRUE(probes.Events().empty());
    EXPECT_EQ(1, Controller("p")->GetProcessFailureCount());
}

// The child starts in the executable's folder with that folder as its only
// library path, standard input on /dev/null, descriptors 0-2 only, its start
// report file named to it, and no blocked signal; the agent stays where it
// was.
TEST_F(PluginLaunch, TheChildStartsInItsFolderWithAClearedSetUp) {
    const std::string absolute = InstallProbe(probes.str("abs dir/probe"));
    InstallProbe(plugins.path() / "two" / "levels" / "probe");
    Manifest("abs.Agent.plugin",
             ProbeManifest("abs", absolute, "", R"(,"path":"elsewhere/ignored")"));
    Manifest("rel.Agent.plugin", ProbeManifest("rel", "probe", "", R"(,"path":"two/levels")"));
    ::setenv("LD_LIBRARY_PATH", "/agent/own/libs", 1);
    char before[4096] = {0};
    ASSERT_NE(nullptr, ::getcwd(before, sizeof(before)));
    Start();
    const struct {
        const char* id;
        std::string folder;
    } cases[] = {
        {"abs", probes.str("abs dir")},
        {"rel", plugins.str("two/levels")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const long pid = StartPlugin(c.id);
        ASSERT_NE(0, pid);
        EXPECT_EQ(c.folder, probes.DumpValue(pid, "cwd="));
        EXPECT_EQ(std::vector<std::string>{"=" + c.folder},
                  probes.DumpValues(pid, "env:LD_LIBRARY_PATH"));
        const auto fds = probes.DumpValues(pid, "fd[");
        ASSERT_EQ(3u, fds.size());
        EXPECT_EQ("0]=/dev/null", fds[0]);
        EXPECT_TRUE(boost::starts_with(fds[1], "1]=")) << fds[1];
        EXPECT_TRUE(boost::starts_with(fds[2], "2]=")) << fds[2];
        EXPECT_EQ(std::vector<std::string>{"=" + ReportFolder().string() + "/Zorvik.report." +
                                           Controller(c.id)->GetDeviceID()},
                  probes.DumpValues(pid, "env:zviagent_report_file"));
        EXPECT_EQ("0", probes.DumpValue(pid, "blocked_signals="));
    }
    ::unsetenv("LD_LIBRARY_PATH");
    char after[4096] = {0};
    ASSERT_NE(nullptr, ::getcwd(after, sizeof(after)));
    EXPECT_STREQ(before, after);
}

// A plug-in that writes why it cannot start has that line in the agent's
// log once it has ended, and its report file is gone; reports an earlier
// run left are removed when the plug-ins start.
TEST_F(PluginLaunch, AStartFailureReportIsLoggedOnceThePluginEndedAndRemoved) {
    InstallProbe(plugins.path() / "p" / "probe");
    Manifest("p.Agent.plugin", ProbeManifest("p", "p/probe", R"("probe=failstart")"));
    boost::filesystem::create_directories(ReportFolder());
    const boost::filesystem::path left = ReportFolder() / "Zorvik.report.left-by-an-earlier-run";
    zvtest::WriteFile(left.string(), "old report\n");
    Start("", kShortRegisterWait);
    EXPECT_FALSE(boost::filesystem::exists(left));
    EXPECT_THROW(Manager().GetWorkerProcessProxy("p", false), ywException);
    ASSERT_TRUE(zvtest::WaitUntil([] {
        return !zvtest::LinesContaining("] ended, reporting: probe could not start second line")
                    .empty();
    }));
    EXPECT_FALSE(zvtest::LinesContaining("pluginId [p], worker process PID [").empty());
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it(ReportFolder(), ec), end; !ec && it != end;
         ++it) {
        EXPECT_FALSE(boost::starts_with(it->path().filename().string(), "Zorvik.report."))
            << it->path();
    }
    EXPECT_TRUE(zvtest::LinesContaining("old report").empty());
}

TEST_F(PluginLaunch, AnExecutableOthersMayWriteIsRefused) {
    const std::string exe = InstallProbe(plugins.path() / "p" / "probe", 0775);
    Manifest("p.Agent.plugin", ProbeManifest("p", "p/probe"));
    Start("", kShortRegisterWait);
    EXPECT_THROW(Manager().GetWorkerProcessProxy("p", false), ywException);
    ASSERT_TRUE(zvtest::WaitUntil(
        [] { return !zvtest::LinesContaining("is not trusted: owner [").empty(); }));
    EXPECT_FALSE(zvtest::LinesContaining("plugin executable [" + exe + "] is not trusted: owner [" +
                                         std::to_string(::geteuid()) + "], mode [775]")
                     .empty());
    EXPECT_TRUE(probes.Events().empty());
    EXPECT_EQ(1, Controller("p")->GetProcessFailureCount());
}

// A link in a trusted folder does not lend its trust to the file it names:
// here the file lies in a folder anyone may write, where another user could
// replace it.
TEST_F(PluginLaunch, ALinkToAnExecutableInAFolderOthersMayWriteIsRefused) {
    zvtest::TempFolder open("zv-open");
    const std::string target = InstallProbe(open.path() / "probe");
    ASSERT_EQ(0, ::chmod(open.str().c_str(), 0777));
    boost::filesystem::create_directories(plugins.path() / "p");
    boost::filesystem::create_symlink(target, plugins.path() / "p" / "probe");
    Manifest("p.Agent.plugin", ProbeManifest("p", "p/probe"));
    Start("", kShortRegisterWait);
    EXPECT_THROW(Manager().GetWorkerProcessProxy("p", false), ywException);
    ASSERT_TRUE(zvtest::WaitUntil(
        [] { return !zvtest::LinesContaining("is not trusted: owner [").empty(); }));
    EXPECT_FALSE(zvtest::LinesContaining("plugin executable [" + open.str() +
                                         "] is not trusted: owner [" + std::to_string(::geteuid()) +
                                         "], mode [777]")
                     .empty());
    EXPECT_TRUE(probes.Events().empty());
}

// The registration task carries the plug-in's and the agent's identities;
// the discovery plug-in, in any letter case, gets the start properties.
TEST_F(PluginLaunch, RegistrationCarriesTheIdentitiesAndDiscoveryItsStartProperties) {
    InstallProbe(plugins.path() / "probe");
    Manifest("p.Agent.plugin", ProbeManifest("p", "probe"));
    Manifest("d.Agent.plugin", ProbeManifest("DISCOVERY", "probe"));
    Start();
    TaskExecuter::instance()->GetConnectionController().SetAmsDeviceId(
        "5a1e0c3d-7e2f-4b6a-9c01-3f2e1d0c9b8a.ZUR");
    const long plain = StartPlugin("p");
    const long discovery = StartPlugin("DISCOVERY");
    ASSERT_NE(0, plain);
    ASSERT_NE(0, discovery);
    EXPECT_EQ("p", probes.DumpValue(plain, "register:_pluginId="));
    EXPECT_EQ(TaskExecuter::instance()->DeviceID(),
              probes.DumpValue(plain, "register:_agent_deviceID="));
    EXPECT_EQ("5a1e0c3d-7e2f-4b6a-9c01-3f2e1d0c9b8a",
              probes.DumpValue(plain, "register:_ams_deviceID="));
    EXPECT_EQ(1u, probes.DumpValues(plain, "register:_ams_deviceID_Pool=").size());
    EXPECT_TRUE(probes.DumpValues(plain, "register:_dir_plugins=").empty());
    EXPECT_EQ(TaskExecuter::instance()->GetPluginsDirectory().string(),
              probes.DumpValue(discovery, "register:_dir_plugins="));
    EXPECT_EQ(1u, probes.DumpValues(discovery, "register:_dir_staging=").size());
    EXPECT_EQ(1u, probes.DumpValues(discovery, "register:_agent_path=").size());
}

// A plug-in registered before the agent knew its server's device ID is
// registered again once the agent has it, with the same identities and the
// ID, and without a new start.
TEST_F(PluginLaunch, ARunningPluginIsRegisteredAgainWhenTheServerIdBecomesKnown) {
    InstallProbe(plugins.path() / "probe");
    Manifest("p.Agent.plugin", ProbeManifest("p", "probe"));
    Start();
    const long pid = StartPlugin("p");
    ASSERT_NE(0, pid);
    ASSERT_EQ("", probes.DumpValue(pid, "register:_ams_deviceID="));

    TaskExecuter::instance()->GetConnectionController().SetAmsDeviceId(
        "5a1e0c3d-7e2f-4b6a-9c01-3f2e1d0c9b8a.ZUR");
    Manager().Wakeup();
    ASSERT_TRUE(probes.WaitCount("registered-again", 1));
    EXPECT_EQ("5a1e0c3d-7e2f-4b6a-9c01-3f2e1d0c9b8a",
              probes.DumpValue(pid, "register-again:_ams_deviceID="));
    EXPECT_EQ("p", probes.DumpValue(pid, "register-again:_pluginId="));
    EXPECT_EQ(TaskExecuter::instance()->DeviceID(),
              probes.DumpValue(pid, "register-again:_agent_deviceID="));
    EXPECT_TRUE(zvtest::WaitUntil(
        [] { return !zvtest::LinesContaining("], registration updated: deviceID [").empty(); }));
    EXPECT_EQ(std::vector<long>{pid}, probes.PidsOf("start"));
    EXPECT_EQ(pid, Controller("p")->GetProcessId());
    EXPECT_EQ(1u, zvtest::LinesContaining("is new to the plug-in").size());
}

// An update held back while its plug-in dies and starts again belongs to
// the process it was made for: its wait ends with that process, not with
// the new one, and the new process gets no second registration.
TEST_F(PluginLaunch, ARegistrationUpdateForAnEndedProcessEndsWithThatProcess) {
    InstallProbe(plugins.path() / "probe");
    Manifest("p.Agent.plugin", ProbeManifest("p", "probe"));
    std::promise<void> reached;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::once_flag once;
    WorkerProcessController::SetRegistrationUpdateHookForTests([&, released] {
        std::call_once(once, [&] { reached.set_value(); });
        released.wait();
    });
    struct HookReset {
        ~HookReset() { WorkerProcessController::SetRegistrationUpdateHookForTests(nullptr); }
    } hookReset;
    // A wait for the update far longer than the deadline below; a quick
    // restart after the kill.
    Start("",
          "<worker_process_manager><agent_register_timeout>60000</agent_register_timeout>"
          "</worker_process_manager>"
          "<plugin_restart_timer><firstRetryTime>0.2</firstRetryTime></plugin_restart_timer>");
    const long first = StartPlugin("p");
    ASSERT_NE(0, first);
    const auto controller = Controller("p");
    const std::string firstId = controller->GetDeviceID();

    TaskExecuter::instance()->GetConnectionController().SetAmsDeviceId(
        "5a1e0c3d-7e2f-4b6a-9c01-3f2e1d0c9b8a.ZUR");
    Manager().Wakeup();
    ASSERT_EQ(std::future_status::ready, reached.get_future().wait_for(std::chrono::seconds(15)));

    ASSERT_EQ(0, ::kill(static_cast<pid_t>(first), SIGKILL));
    ASSERT_TRUE(probes.WaitCount("registered", 2));
    const long second = probes.PidsOf("registered").back();
    ASSERT_TRUE(zvtest::WaitUntil([&] { return controller->GetProcessId() == second; }));
    EXPECT_EQ("5a1e0c3d-7e2f-4b6a-9c01-3f2e1d0c9b8a",
              probes.DumpValue(second, "register:_ams_deviceID="));

    release.set_value();
    EXPECT_TRUE(zvtest::WaitUntil([&] {
        return !zvtest::LinesContaining(
                    "registration update not completed, wait result [1], "
                    "deviceID [" +
                    firstId + "]")
                    .empty();
    }));
    EXPECT_TRUE(probes.PidsOf("registered-again").empty());
    EXPECT_TRUE(zvtest::LinesContaining("], registration updated: deviceID [").empty());
}

// Every start has a new device ID; the old endpoint is gone before the new
// one exists.
TEST_F(PluginLaunch, EachStartHasANewDeviceIdAndEndpoint) {
    InstallProbe(plugins.path() / "probe");
    Manifest("p.Agent.plugin", ProbeManifest("p", "probe"));
    // A process killed this soon after its registration counts as a failed
    // start: the next one comes after the (here short) restart delay.
    Start("",
          std::string(probetest::kRegisterWait) +
              "<plugin_restart_timer><firstRetryTime>0.2</firstRetryTime></plugin_restart_timer>");
    const long first = StartPlugin("p");
    ASSERT_NE(0, first);
    const auto controller = Controller("p");
    const std::string firstId = controller->GetDeviceID();
    ASSERT_TRUE(boost::ends_with(firstId, ".YWWP"));
    ASSERT_EQ(0, ::kill(static_cast<pid_t>(first), SIGKILL));
    ASSERT_TRUE(probes.WaitCount("registered", 2));
    const long second = probes.PidsOf("registered").back();
    EXPECT_NE(first, second);
    ASSERT_TRUE(zvtest::WaitUntil([&] { return controller->GetProcessId() == second; }));
    const std::string secondId = controller->GetDeviceID();
    EXPECT_NE(firstId, secondId);
    EXPECT_EQ("id=" + secondId, probes.DumpValue(second, "argv[2]="));
    EXPECT_TRUE(SocketExists(secondId));
    EXPECT_TRUE(zvtest::WaitUntil([&] { return !SocketExists(firstId); }));
}

TEST_F(PluginLaunch, TwoCallersOfAStoppedPluginShareOneProcess) {
    InstallProbe(plugins.path() / "probe");
    Manifest("p.Agent.plugin", ProbeManifest("p", "probe"));
    Start();
    auto ask = [this] { return Manager().GetWorkerProcessProxy("p", false).GetDeviceID(); };
    auto a = std::async(std::launch::async, ask);
    auto b = std::async(std::launch::async, ask);
    const std::string first = a.get();
    EXPECT_EQ(first, b.get());
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(1u, probes.PidsOf("start").size());
}

}  // namespace
