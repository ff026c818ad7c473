// What an operator sees when the agent cannot start or do what was asked:
// every failure names its cause (the file, the operation, the reason), the
// agent logs at INFO to its logs folder without being told, a daemon's
// starter waits for the service, and commands that connect or write refuse
// what they do not understand.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "agent_runner.h"
#include "closed_port.h"
#include "jobengine_support.h"

namespace {

using namespace std::chrono_literals;
using programtest::AgentFolder;
using programtest::AgentRun;
using programtest::kStarted;

std::string ConfigFile(const AgentFolder& folder) {
    return folder.Program() + ".cfg";
}

// The one line of the text that holds the fragment; empty when none does.
std::string LineWith(const std::string& text, const std::string& fragment) {
    const auto at = text.find(fragment);
    if (at == std::string::npos) return std::string();
    const auto begin = text.rfind('\n', at);
    const auto start = begin == std::string::npos ? 0 : begin + 1;
    return text.substr(start, text.find('\n', at) - start);
}

// The failure is the agent's last word, and the source file it names is
// given from the source root, whichever machine built the program.
void ExpectFailureLine(const std::string& out, const std::string& cause) {
    const std::string line = LineWith(out, "Agent failed. Error [0x");
    EXPECT_NE(std::string::npos, line.find(cause)) << out;
    EXPECT_NE(std::string::npos, line.find("File: Src/")) << line;
    EXPECT_EQ(std::string::npos, line.find("File: /")) << line;
    EXPECT_EQ(std::string::npos, line.find("File: ../")) << line;
}

TEST(AgentStartup, AServiceStartNamesWhyItsConfigurationCannotBeRead) {
    const struct {
        const char* name;
        const char* content;  // null: no file
        const char* reason;
    } cases[] = {
        {"missing", nullptr, "No such file or directory"},
        {"empty", "", "the file is empty"},
        {"broken",
         "<?xml version=\"1.0\"?>\n<configuration>\n<executer>\n</execu>\n</configuration>\n",
         "line 4: invalid closing tag name"},
        // The fragment an operator might write without its root.
        {"fragment", "<executer><ExecutionMode>provision</ExecutionMode></executer>\n",
         "the root element is <executer>, not <configuration>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentFolder folder;
        if (c.content == nullptr) {
            boost::filesystem::remove(ConfigFile(folder));
        } else {
            zvtest::WriteFile(ConfigFile(folder), c.content);
        }
        AgentRun run(folder, {"-debug"});
        ASSERT_TRUE(run.Wait(30s)) << run.Stdout();
        EXPECT_EQ(1, run.ExitCode());
        const std::string cause =
            "cannot read configuration [" + ConfigFile(folder) + "]: " + c.reason;
        ExpectFailureLine(run.Stdout(), cause);
        EXPECT_NE(std::string::npos, folder.Log().find(cause));
        EXPECT_EQ(std::string::npos, run.Stdout().find(kStarted));
    }
}

TEST(AgentStartup, AFolderThatCannotBeMadeIsNamedWithTheReason) {
    {
        AgentFolder folder;
        zvtest::WriteFile(folder.Path("appdata"), "a file where the folder belongs");
        AgentRun run(folder, {"-debug"});
        ASSERT_TRUE(run.Wait(20s));
        EXPECT_EQ(EEXIST, run.ExitCode());
        EXPECT_NE(
            std::string::npos,
            run.Stderr().find("cannot create [" + folder.Path("appdata/Logs") + "]: File exists\n"))
            << run.Stderr();
    }
    {
        // An operator's start as another user in root's folder.
        AgentFolder folder;
        ASSERT_EQ(0, ::chmod(folder.Path("").c_str(), 0755));
        AgentRun run(folder, {"-debug"}, {}, 65534);
        ASSERT_TRUE(run.Wait(20s));
        EXPECT_EQ(EACCES, run.ExitCode());
        EXPECT_NE(std::string::npos,
                  run.Stderr().find("cannot create [" + folder.Path("appdata/Logs") +
                                    "]: Permission denied (the agent runs as root)\n"))
            << run.Stderr();
    }
}

TEST(AgentStartup, AServiceStartNamesAFolderItCannotWriteIn) {
    // The folders exist but the service could neither log nor make its
    // plug-ins' sockets there: as another user in root's folder, as on a
    // read-only file system.
    AgentFolder folder;
    for (const char* made : {"appdata/Logs", "appdata/tmp"}) {
        boost::filesystem::create_directories(folder.Path(made));
    }
    for (const char* readable : {"", "appdata", "appdata/Logs", "appdata/tmp"}) {
        ASSERT_EQ(0, ::chmod(folder.Path(readable).c_str(), 0755)) << readable;
    }
    ASSERT_EQ(0, ::chmod(ConfigFile(folder).c_str(), 0644));
    AgentRun run(folder, {"-debug"}, {}, 65534);
    ASSERT_TRUE(run.Wait(30s)) << run.Stdout();
    EXPECT_EQ(1, run.ExitCode());
    ExpectFailureLine(run.Stdout(), "cannot write in [" + folder.Path("appdata/Logs") +
                                        "]: Permission denied (the agent runs as root)");
    EXPECT_EQ(std::string::npos, run.Stdout().find(kStarted)) << run.Stdout();
}

TEST(AgentStartup, APortThatIsNoPortIsRefusedBeforeAnythingConnects) {
    AgentFolder folder;
    AgentRun run(folder, {"-ping", "target=127.0.0.1", "port=5821x"});
    ASSERT_TRUE(run.Wait(20s));
    EXPECT_EQ(1, run.ExitCode());
    ExpectFailureLine(run.Stdout(), "port [5821x] is not a number from 1 to 65535");
    EXPECT_EQ(std::string::npos, run.Stdout().find("ZUR connection information")) << run.Stdout();
}

TEST(AgentStartup, CommandsThatConnectOrWriteRefuseNamesTheyDoNotKnow) {
    const std::string port = std::to_string(zvtest::ClosedLoopbackPort());
    const struct {
        std::vector<std::string> args;
        const char* command;
        const char* unknown;
    } cases[] = {
        {{"-ping", "targte=127.0.0.1", "port=" + port}, "ping", "targte"},
        {{"-provision", "-s", "targte=127.0.0.1", "port=" + port}, "provision", "targte"},
        {{"-reprovision", "-s", "Porrt=1"}, "provision", "porrt"},
        {{"-initsecurestring", "keysize=4096"}, "initsecurestring", "keysize"},
        {{"-ApplyPolicy", "PolicyFiel=x.template"}, "ApplyPolicy", "policyfiel"},
        // Interactive provisioning, what a run without a command is.
        {{"-s", "targte=127.0.0.1"}, "provision", "targte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        AgentFolder folder;
        const std::string before = zvtest::ReadFile(ConfigFile(folder));
        AgentRun run(folder, c.args);
        ASSERT_TRUE(run.Wait(20s)) << run.Stdout();
        EXPECT_EQ(1, run.ExitCode());
        const std::string out = run.Stdout();
        const auto listed = out.find(std::string("\t") + c.unknown + "\n");
        const auto refused = out.find(std::string("The [") + c.command +
                                      "] command is not run: correct or remove the parameters "
                                      "listed above.");
        ASSERT_NE(std::string::npos, listed) << out;
        ASSERT_NE(std::string::npos, refused) << out;
        EXPECT_LT(listed, refused);
        // Nothing connected, nothing was written.
        EXPECT_EQ(std::string::npos, out.find("ZUR connection information")) << out;
        EXPECT_EQ(before, zvtest::ReadFile(ConfigFile(folder)));
        EXPECT_FALSE(boost::filesystem::exists(folder.Path("cert")));
    }
    // What the commands read besides their table still works, listed; and
    // the version is printed whatever else was given.
    AgentFolder folder;
    AgentRun ping(folder, {"-ping", "target=127.0.0.1", "port=" + port, "webSocketsPriority=100"});
    ASSERT_TRUE(ping.Wait(60s)) << ping.Stdout();
    EXPECT_NE(std::string::npos, ping.Stdout().find("\twebsocketspriority\n")) << ping.Stdout();
    EXPECT_NE(std::string::npos, ping.Stdout().find("ZUR connection information")) << ping.Stdout();
    AgentRun version(folder, {"-version", "zeta=1"});
    ASSERT_TRUE(version.Wait(20s));
    EXPECT_EQ(0, version.ExitCode());
    EXPECT_NE(std::string::npos, version.Stdout().find("Zorvik Agent"));
}

TEST(AgentStartup, ACommandThatWritesTheAgentsFilesIsRefusedWhileTheServiceRuns) {
    AgentFolder folder;
    AgentRun service(folder, {"-debug"});
    ASSERT_TRUE(service.WaitForOutput(kStarted, 30s)) << service.Stdout() << service.Stderr();
    const std::string before = zvtest::ReadFile(ConfigFile(folder));
    const std::string refusal = "Another agent is running from this folder, process id [" +
                                std::to_string(service.Pid()) + "]; this start is refused.";
    const std::string port = std::to_string(zvtest::ClosedLoopbackPort());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-provision", "-s", "target=127.0.0.1", "port=" + port},
          std::vector<std::string>{"-initsecurestring"},
          std::vector<std::string>{"-ApplyPolicy"}}) {
        SCOPED_TRACE(args.front());
        AgentRun command(folder, args);
        ASSERT_TRUE(command.Wait(20s)) << command.Stdout();
        EXPECT_EQ(1, command.ExitCode());
        EXPECT_NE(std::string::npos, command.Stdout().find(refusal)) << command.Stdout();
        EXPECT_EQ(before, zvtest::ReadFile(ConfigFile(folder)));
    }
    // A command that only reads runs beside the service.
    AgentRun ping(folder, {"-ping", "target=127.0.0.1", "port=" + port});
    ASSERT_TRUE(ping.Wait(60s)) << ping.Stdout();
    EXPECT_NE(std::string::npos, ping.Stdout().find("ZUR connection information"));
    EXPECT_EQ(std::string::npos, ping.Stdout().find(refusal));
    service.Write("\n");
    ASSERT_TRUE(service.Wait(20s));
    EXPECT_EQ(0, service.ExitCode());
}

// The daemon's pid, from its pid file.
pid_t PidInFile(const AgentFolder& folder) {
    return static_cast<pid_t>(std::atol(zvtest::ReadFile(folder.Path("ruzazerez.pid")).c_str()));
}

TEST(AgentStartup, ADaemonsStarterReturnsOnceTheServiceRunsOrWithWhyItDidNot) {
    {
        AgentFolder folder;
        zvtest::WriteFile(ConfigFile(folder), "<configuration>\n</executer>\n");
        AgentRun starter(folder, {"-daemon"});
        ASSERT_TRUE(starter.Wait(30s)) << starter.Stderr();
        EXPECT_EQ(1, starter.ExitCode());
        EXPECT_NE(std::string::npos,
                  starter.Stderr().find("cannot read configuration [" + ConfigFile(folder) +
                                        "]: line 2: invalid closing tag name"))
            << starter.Stderr();
        // No pid file is left to name a process that is gone.
        EXPECT_FALSE(boost::filesystem::exists(folder.Path("ruzazerez.pid")));
        EXPECT_TRUE(zvtest::WaitUntil(
            [&] { return programtest::ProcessesIn(folder.Path("")).empty(); }, 10s));
    }
    AgentFolder folder;
    programtest::AddProvisionTarget(folder, zvtest::ClosedLoopbackPort());
    AgentRun starter(folder, {"-daemon"});
    ASSERT_TRUE(starter.Wait(60s)) << starter.Stderr();
    EXPECT_EQ(0, starter.ExitCode()) << starter.Stderr();
    // By the time the starter returns, the service has started.
    EXPECT_NE(std::string::npos, folder.SystemLog().find("] was started, built with OpenSSL"))
        << folder.SystemLog();
    const pid_t daemon = PidInFile(folder);
    ASSERT_GT(daemon, 0);
    ::kill(daemon, SIGTERM);
    const bool gone = zvtest::WaitUntil([&] { return !programtest::ProcessAlive(daemon); }, 40s);
    if (!gone) ::kill(daemon, SIGKILL);
    EXPECT_TRUE(gone);
}

TEST(AgentStartup, AServiceStartWithoutAServerToReachFailsWithWhatToRun) {
    // No server to provision against or connect to: what the package
    // installs (provisioning mode), and the agent's mode without a target.
    for (const char* keys :
         {"<ExecutionMode>provision</ExecutionMode>", "<ExecutionMode>agent</ExecutionMode>"}) {
        SCOPED_TRACE(keys);
        AgentFolder folder(keys);
        const auto start = std::chrono::steady_clock::now();
        AgentRun starter(folder, {"-daemon"});
        ASSERT_TRUE(starter.Wait(30s)) << starter.Stderr();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        EXPECT_EQ(1, starter.ExitCode());
        const std::string cause = "the agent is not provisioned: run cd " + folder.Path("") +
                                  " && ./zviagent -provision -s target=<host> port=<port> "
                                  "provisionCaThumbprint=<CA thumbprint>, then start it again";
        const std::string err = starter.Stderr();
        EXPECT_NE(std::string::npos, err.find(cause)) << err;
        // Said once, and no start was reported.
        EXPECT_EQ(std::string::npos, err.find(cause, err.find(cause) + 1)) << err;
        EXPECT_EQ(std::string::npos, folder.SystemLog().find("] was started, built with OpenSSL"));
        EXPECT_FALSE(boost::filesystem::exists(folder.Path("ruzazerez.pid")));
        EXPECT_TRUE(zvtest::WaitUntil(
            [&] { return programtest::ProcessesIn(folder.Path("")).empty(); }, 10s));
        EXPECT_EQ(std::string::npos, folder.Log().find("No connection target is set."));
    }
    // The modes in which waiting is the service's work still start: the
    // server-initiated mode, where the server calls the agent, and a
    // console run, where the operator watches.
    const int port = zvtest::ClosedLoopbackPort();
    AgentFolder passive(
        "<ExecutionMode>provision</ExecutionMode><HttpServer>true</HttpServer>"
        "<HttpServerPort>" +
        std::to_string(port) + "</HttpServerPort>");
    {
        AgentRun service(passive, {"-daemon", "detach=false"});
        ASSERT_TRUE(zvtest::WaitUntil(
            [&] {
                return passive.SystemLog().find("] was started, built with OpenSSL") !=
                       std::string::npos;
            },
            60s))
            << service.Stdout() << passive.Log();
        EXPECT_EQ(std::string::npos, passive.Log().find("the agent is not provisioned"));
        service.Signal(SIGTERM);
        ASSERT_TRUE(service.Wait(40s));
    }
    AgentFolder console;
    AgentRun service(console, {"-debug"});
    ASSERT_TRUE(service.WaitForOutput(kStarted, 30s)) << service.Stdout();
    service.Write("\n");
    ASSERT_TRUE(service.Wait(20s));
    EXPECT_EQ(0, service.ExitCode());
}

std::string NoProvider(const std::string& dir, const std::string& settings) {
    return "FIPS mode is on but no FIPS provider is installed ([" + dir +
           "/fips.cnf]); set FipsMode false in [" + settings + "] or install a FIPS provider";
}

std::string FipsConfig(bool fips) {
    return "<?xml version=\"1.0\"?>\n<configuration><version>2.0</version><executer>"
           "<ExecutionMode>provision</ExecutionMode><FipsMode>" +
           std::string(fips ? "true" : "false") + "</FipsMode></executer></configuration>\n";
}

TEST(AgentStartup, FipsModeWithoutAProviderFailsWithOneLineThatSaysWhatToDo) {
    AgentFolder folder;
    zvtest::WriteFile(ConfigFile(folder), FipsConfig(true));
    const std::string line = NoProvider(folder.Path(""), ConfigFile(folder));
    {
        AgentRun ping(folder, {"-ping", "target=127.0.0.1",
                               "port=" + std::to_string(zvtest::ClosedLoopbackPort())});
        ASSERT_TRUE(ping.Wait(30s));
        EXPECT_EQ(1, ping.ExitCode());
        ExpectFailureLine(ping.Stdout(), line);
    }
    AgentRun service(folder, {"-debug"});
    ASSERT_TRUE(service.Wait(30s));
    EXPECT_EQ(1, service.ExitCode());
    ExpectFailureLine(service.Stdout(), line);
    EXPECT_NE(std::string::npos, folder.Log().find("[ERROR] void zv::crypt::ossl::ProviderImpl::"
                                                   "initialize() - " +
                                                   line + "\r\n"));
    EXPECT_EQ(std::string::npos, folder.Log().find("Unknown exception caught"));
}

// A configuration that is missing or empty is why FIPS mode is on: the
// failure of a provisioning run says that first.
TEST(AgentStartup, ProvisioningWithoutAConfigurationSaysWhatIsWrongWithTheFile) {
    const struct {
        const char* content;  // null: no file
        const char* problem;
    } cases[] = {{nullptr, "does not exist"}, {"", "is empty"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.problem);
        AgentFolder folder;
        if (c.content == nullptr) {
            boost::filesystem::remove(ConfigFile(folder));
        } else {
            zvtest::WriteFile(ConfigFile(folder), c.content);
        }
        AgentRun run(folder, {"-provision", "-s", "target=127.0.0.1",
                              "port=" + std::to_string(zvtest::ClosedLoopbackPort())});
        run.CloseInput();
        ASSERT_TRUE(run.Wait(30s)) << run.Stdout();
        EXPECT_EQ(1, run.ExitCode());
        const std::string out = run.Stdout();
        const std::string line = "the configuration [" + ConfigFile(folder) + "] " + c.problem +
                                 ", so FIPS mode is on (its default) but no FIPS provider is "
                                 "installed ([" +
                                 folder.Path("") +
                                 "/fips.cnf]); write it with FipsMode false "
                                 "or install a FIPS provider";
        ExpectFailureLine(out, line);
        EXPECT_EQ(std::string::npos, out.find("FIPS mode is on but")) << out;
    }
}

TEST(AgentStartup, APluginsStartFailureReachesTheAgentsLog) {
    programtest::JobEngineAgent agent;
    ASSERT_TRUE(agent.installed);
    const std::string config = agent.EngineProgram() + ".cfg";
    std::string text = zvtest::ReadFile(config);
    const std::string off = "<FipsMode>false</FipsMode>";
    ASSERT_NE(std::string::npos, text.find(off));
    text.replace(text.find(off), off.size(), "<FipsMode>true</FipsMode>");
    zvtest::WriteFile(config, text);
    agent.Start();
    const std::string line = NoProvider(agent.EngineDir(), config);
    const std::string reported = "pluginId [JobEngine], worker process PID [";
    ASSERT_TRUE(zvtest::WaitUntil(
        [&] {
            for (const auto& found : programtest::LinesWith(agent.folder.Log(), reported)) {
                if (found.find("] ended, reporting: Zorvik.Agent.JobEngine.Plugin failed: " +
                               line) != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        30s))
        << agent.folder.Log();
    // The engine's own log says it too, as its failure.
    EXPECT_NE(std::string::npos, agent.Log().find("[ERROR] void zv::crypt::ossl::ProviderImpl::"
                                                  "initialize() - " +
                                                  line));
    // The report came in a file the agent read and removed.
    for (const auto& name : programtest::FilesIn(agent.folder.Path("appdata/ipc"))) {
        EXPECT_NE(0u, name.rfind("Zorvik.report.", 0)) << name;
    }
    EXPECT_TRUE(agent.Stop());
}

// The agent's watchdog pings each plug-in every couple of minutes: an idle
// plug-in answers without a line at INFO (here every second, with the
// plug-in at verbose so that the pings show).
TEST(AgentStartup, AnIdlePluginAnswersTheWatchdogWithoutAnInfoLine) {
    programtest::JobEngineAgent agent;
    ASSERT_TRUE(agent.installed);
    const std::string manifest = agent.folder.Path("Plugins/JobEngine.Agent.plugin");
    std::string text = zvtest::ReadFile(manifest);
    ASSERT_EQ('}', text.substr(text.find_last_not_of(" \r\n"), 1)[0]) << text;
    text.insert(text.find_last_not_of(" \r\n"), ",\"watchDogInterval\":\"0:0:01\"");
    zvtest::WriteFile(manifest, text);
    const std::string config = agent.folder.Program() + ".cfg";
    std::string settings = zvtest::ReadFile(config);
    settings.insert(settings.rfind("</configuration>"),
                    "<worker_process_manager><loop_wakeup_timeout>500</loop_wakeup_timeout>"
                    "</worker_process_manager>");
    zvtest::WriteFile(config, settings);
    agent.Start();
    const std::string ping = " - infraPing PING message was received [infraPing]";
    ASSERT_TRUE(agent.WaitLog(" - Starting job engine scheduler", 1, 60s)) << agent.Log();
    ASSERT_TRUE(agent.WaitLog(ping, 4, 60s)) << agent.Log();
    const std::string log = agent.Log();
    std::vector<std::size_t> at;
    for (auto p = log.find(ping); p != std::string::npos; p = log.find(ping, p + 1)) {
        at.push_back(log.rfind('\n', p) + 1);
    }
    ASSERT_GE(at.size(), 4u);
    // Between two answers, once the engine has settled.
    const std::string between = log.substr(at[2], at[3] - at[2]);
    EXPECT_NE(std::string::npos, between.find("[VERB]")) << between;
    EXPECT_EQ(std::string::npos, between.find("[INFO]")) << between;
    EXPECT_TRUE(agent.Stop());
}

// (The service's own run at INFO, with its plug-ins, is make run's test.)
TEST(AgentStartup, WithoutALevelTheAgentLogsAtInfoToItsLogsFolder) {
    AgentFolder folder;
    AgentRun run(folder, {"sleep=0"});
    ASSERT_TRUE(run.Wait(20s));
    EXPECT_EQ(0, run.ExitCode());
    const std::string log = zvtest::ReadFile(folder.Path(
        "appdata/Logs/zviagent.command." + std::to_string(run.Pid()) + ".0001.log.txt"));
    EXPECT_NE(std::string::npos, log.find(" [INFO] ZV Logger initialized from parameters "
                                          "(initialize) with the following settings:"))
        << log.substr(0, 300);
    EXPECT_NE(std::string::npos, log.find("[ Level ] = 28 (normal)(warning)(error)"));
    EXPECT_NE(std::string::npos, log.find("Sleep [0] ms"));
    EXPECT_NE(std::string::npos, log.find("exiting with exit code [0]"));
    EXPECT_EQ(std::string::npos, log.find("[VERB]"));
}

// A series of one-shot commands keeps at most as many files of its own as a
// program may keep, and never pushes out the service's logs; printing the
// usage or the version writes none.
TEST(AgentStartup, OneShotCommandsKeepTheirLogFilesApartFromTheServices) {
    AgentFolder folder;
    boost::filesystem::create_directories(folder.Path("appdata/Logs"));
    const std::string service = folder.Path("appdata/Logs/zviagent.4242.0001.log.txt");
    zvtest::WriteFile(service, "the service's log\n");
    for (int i = 0; i < 12; ++i) {
        AgentRun run(folder, {"sleep=0"});
        ASSERT_TRUE(run.Wait(20s));
        EXPECT_EQ(0, run.ExitCode());
    }
    EXPECT_TRUE(boost::filesystem::exists(service));
    std::size_t commands = 0;
    for (const auto& name : programtest::FilesIn(folder.Path("appdata/Logs"))) {
        if (name.rfind("zviagent.command.", 0) == 0) ++commands;
    }
    EXPECT_EQ(10u, commands);
    const auto before = programtest::FilesIn(folder.Path("appdata/Logs"));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-help"}, std::vector<std::string>{"-?", "loglevel=29"},
          std::vector<std::string>{"-version"}, std::vector<std::string>{"-version", "-ping"}}) {
        SCOPED_TRACE(args.front());
        AgentRun run(folder, args);
        ASSERT_TRUE(run.Wait(20s));
        EXPECT_EQ(0, run.ExitCode());
        EXPECT_EQ(before, programtest::FilesIn(folder.Path("appdata/Logs")));
    }
}

}  // namespace
