// The agent program as a whole: help and version, a console run stopped by
// ENTER, the exit codes of its failure paths, signals, and the daemon.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "Agent.Interprocess.Comm/PerformanceCounters.h"
#include "agent_runner.h"
#include "closed_port.h"
#include "pty_session.h"

namespace {

using namespace std::chrono_literals;
using programtest::AgentFolder;
using programtest::AgentRun;
using programtest::kStarted;
using programtest::PtyStep;
using programtest::RunOnPty;

const char kAgentStarted[] = "Agent has started. Hit ENTER to stop.";
const char kCategory[] = "Zorvik: Agent Message Counters";

// Points the counters of this process at those of the folder's programs:
// the test program carries the same shim as the programs it runs.
void UseCountersOf(const AgentFolder& folder) {
    ::setenv("ZV_TEST_SHM_PREFIX", folder.ShmPrefix().c_str(), 1);
}

TEST(AgentProgram, HelpPrintsTheUsageAfterTheInvalidNames) {
    AgentFolder folder;
    for (const char* help : {"-help", "-?"}) {
        AgentRun run(folder, {help, "loglevel=29", "logtype=65537"});
        ASSERT_TRUE(run.Wait(20s));
        EXPECT_EQ(0, run.ExitCode());
        EXPECT_EQ(0u, run.Stdout().find(
                          "Here is a list of the valid command-line arguments:\n\n\t-provision"))
            << run.Stdout();
        EXPECT_EQ(std::string::npos, folder.Log().find("exiting with exit code ["));
    }
    AgentRun run(folder, {"-help", "zeta=1", "Alpha=2", "webSocketsPriority=5", "logfilename=x"});
    ASSERT_TRUE(run.Wait(20s));
    EXPECT_EQ(0, run.ExitCode());
    EXPECT_EQ(0u, run.Stdout().find(
                      "The following parameters that were supplied on the command line and/or in "
                      "the INI file are not valid:\n\n\talpha\n\twebsocketspriority\n\tzeta\n"))
        << run.Stdout();
    EXPECT_NE(std::string::npos,
              run.Stdout().find("Here is a list of the valid command-line arguments:"));
}

TEST(AgentProgram, VersionNamesTheOpenSslBuild) {
    AgentFolder folder;
    AgentRun run(folder, {"-version"});
    ASSERT_TRUE(run.Wait(20s));
    EXPECT_EQ(0, run.ExitCode());
    EXPECT_EQ('\n', run.Stdout()[0]);
    EXPECT_NE(std::string::npos, run.Stdout().find("Zorvik Agent"));
    EXPECT_NE(std::string::npos, run.Stdout().find("built with OpenSSL version [OpenSSL 3"));
}

TEST(AgentProgram, ConsoleRunStopsOnEnterAndHidesSecrets) {
    AgentFolder folder;
    AgentRun run(folder,
                 {"-debug", "loglevel=29", "logtype=65537", "pwd=hunter2", "sharedSecret=s3cr3t"});
    ASSERT_TRUE(run.WaitForOutput(kAgentStarted, 30s)) << run.Stdout() << run.Stderr();
    std::smatch match;
    std::string log = folder.Log();
    ASSERT_TRUE(std::regex_search(log, match, std::regex("LRPC endpoint \\[(YWA[0-9a-f]{32})\\]")));
    const std::string shm = "/dev/shm/Zorvik.Global" + match[1].str();
    struct stat info {};
    ASSERT_EQ(0, ::stat(shm.c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);

    // The traffic counters are published, all at 0.
    UseCountersOf(folder);
    {
        zvIPC::PerformanceCounters counters;
        for (const char* name :
             {"Messages Received", "Messages Sent", "Exchange Received", "Exchange Sent"}) {
            EXPECT_TRUE(counters.HasCounter(kCategory, name)) << name;
            EXPECT_EQ(0u, counters.GetValue(kCategory, name)) << name;
        }
    }
    EXPECT_FALSE(folder.CounterObjects().empty());

    const auto stopAt = std::chrono::steady_clock::now();
    run.Write("\n");
    ASSERT_TRUE(run.Wait(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 5s);
    EXPECT_EQ(0, run.ExitCode());
    EXPECT_NE(std::string::npos, run.Stdout().find("Stopping the Agent..."));
    EXPECT_NE(0, ::stat(shm.c_str(), &info));
    // The start and the stop reached the system log, here the folder's.
    const std::string events = folder.SystemLog();
    EXPECT_NE(std::string::npos, events.find("6 Zorvik Astrel Agent (provisioning) ["));
    EXPECT_NE(std::string::npos, events.find("] was started, built with OpenSSL version ["));
    EXPECT_NE(std::string::npos, events.find("] was stopped"));
    for (const char* dir : {"appdata", "appdata/tmp", "appdata/Logs"}) {
        EXPECT_TRUE(boost::filesystem::is_directory(folder.Path(dir))) << dir;
    }
    log = folder.Log();
    EXPECT_NE(std::string::npos, log.find("*censored*"));
    EXPECT_EQ(std::string::npos, log.find("hunter2"));
    EXPECT_EQ(std::string::npos, log.find("s3cr3t"));
    const std::string last = "exiting with exit code [0]";
    const auto at = log.rfind(last);
    ASSERT_NE(std::string::npos, at);
    // The exit line is the last one, but for the signal monitor's report of
    // a wait that was interrupted while the process ended (the leak checker
    // of a sanitizer build stops every thread at exit).
    std::istringstream after(log.substr(log.find('\n', at) + 1));
    for (std::string line; std::getline(after, line);) {
        EXPECT_NE(std::string::npos, line.find(" - sigtimedwait returned error [4]")) << line;
    }

    // A new endpoint at every start in provisioning mode.
    AgentRun again(folder, {"-debug", "loglevel=29", "logtype=65537"});
    ASSERT_TRUE(again.WaitForOutput(kAgentStarted, 30s));
    again.Write("\n");
    ASSERT_TRUE(again.Wait(10s));
    std::string all = folder.Log();
    std::set<std::string> endpoints;
    const std::regex endpoint("LRPC endpoint \\[(YWA[0-9a-f]{32})\\]");
    for (std::sregex_iterator it(all.begin(), all.end(), endpoint), end; it != end; ++it) {
        endpoints.insert((*it)[1].str());
    }
    EXPECT_EQ(2u, endpoints.size());
}

// A port that was free a moment ago (the system's choice for port 0).
std::uint16_t FreeLoopbackPort() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof(address);
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin6_port);
    }
    ::close(fd);
    return port;
}

bool AcceptsConnections(std::uint16_t port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(port);
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

TEST(AgentProgram, ConsoleRunWithTheHttpServerListensOnItsPort) {
    const std::uint16_t port = FreeLoopbackPort();
    ASSERT_NE(0, port);
    AgentFolder folder(
        "<ExecutionMode>provision</ExecutionMode><HttpServer>true</HttpServer>"
        "<HttpServerProtocol>http</HttpServerProtocol><HttpServerPort>" +
        std::to_string(port) + "</HttpServerPort>");
    AgentRun run(folder, {"-debug", "loglevel=29", "logtype=65537"});
    ASSERT_TRUE(run.WaitForOutput(kAgentStarted, 30s)) << run.Stdout() << run.Stderr();
    const std::string started =
        "6 Zorvik Astrel Agent (provisioning) HTTP(S) server was started, "
        "port [" +
        std::to_string(port) + "], SSL flag [0], OpenSSL version [";
    EXPECT_TRUE(zvtest::WaitUntil(
        [&] { return folder.SystemLog().find(started) != std::string::npos; }, 10000ms))
        << folder.SystemLog();
    EXPECT_TRUE(AcceptsConnections(port));
    run.Write("\n");
    ASSERT_TRUE(run.Wait(10s));
    EXPECT_EQ(0, run.ExitCode());
    EXPECT_FALSE(AcceptsConnections(port));
}

TEST(AgentProgram, LogLinesReachTheFileWhileTheAgentRuns) {
    // The operator's defaults: no log level or log type on the command line.
    AgentFolder folder;
    AgentRun run(folder, {"-debug"});
    ASSERT_TRUE(run.WaitForOutput(kStarted, 30s)) << run.Stdout() << run.Stderr();
    EXPECT_TRUE(zvtest::WaitUntil(
        // An info line of the start, long after the banner.
        [&] { return folder.Log().find(" - mutexName [") != std::string::npos; }, 2s))
        << "log while running:\n"
        << folder.Log();
    run.Write("\n");
    ASSERT_TRUE(run.Wait(20s));
    EXPECT_EQ(0, run.ExitCode());
}

TEST(AgentProgram, FipsOffInTheConfigurationIsNeverTriedFirst) {
    AgentFolder folder;  // "FipsMode" "false"
    AgentRun run(folder, {"-debug", "loglevel=29", "logtype=65537"});
    ASSERT_TRUE(run.WaitForOutput(kStarted, 30s)) << run.Stdout() << run.Stderr();
    run.Write("\n");
    ASSERT_TRUE(run.Wait(20s));
    EXPECT_EQ(0, run.ExitCode());
    const std::string log = folder.Log();
    EXPECT_NE(std::string::npos, log.find("exiting with exit code [0]")) << log;
    for (const char* line :
         {"OSSL_LIB_CTX_load_config failed", "fips.cnf", "OpenSSL provider is not initialized"}) {
        EXPECT_EQ(std::string::npos, log.find(line)) << line;
    }
}

TEST(AgentProgram, CountersAreLeftOutWhenSwitchedOffOrInUpgradeMode) {
    const struct {
        const char* mode;
        const char* argument;
        const char* line;
    } cases[] = {
        {"provision", "enable_performance_counters=false",
         "performance counters are not being used at this time."},
        {"upgrade", "enable_performance_counters=true",
         "performance counters are not supported for ExecutionMode [2 = upgrade]"},
    };
    for (const auto& c : cases) {
        AgentFolder folder(std::string("<ExecutionMode>") + c.mode + "</ExecutionMode>");
        AgentRun run(folder, {"-debug", "loglevel=29", c.argument});
        ASSERT_TRUE(run.WaitForOutput(kAgentStarted, 30s)) << c.mode;
        run.Write("\n");
        ASSERT_TRUE(run.Wait(10s));
        EXPECT_EQ(0, run.ExitCode());
        EXPECT_NE(std::string::npos, folder.Log().find(c.line)) << c.mode;
    }
}

TEST(AgentProgram, CategoryWithoutOneOfTheCountersLeavesTheCountersOut) {
    AgentFolder folder;
    UseCountersOf(folder);
    {
        // An earlier program made the category with one counter only.
        zvIPC::PerformanceCounters older({"Messages Received"});
        older.SetValue(kCategory, "Messages Received", 7);
        ASSERT_TRUE(older.HasCounter(kCategory, "Messages Received"));
    }

    AgentRun run(folder, {"-debug", "loglevel=29", "logtype=65537"});
    ASSERT_TRUE(run.WaitForOutput(kAgentStarted, 30s)) << run.Stdout() << run.Stderr();
    run.Write("\n");
    ASSERT_TRUE(run.Wait(10s));
    EXPECT_EQ(0, run.ExitCode());
    const std::string log = folder.Log();
    // The guard's text of the failure follows the fixed part of the line.
    const auto at = log.find("failed to load performance counters: ");
    ASSERT_NE(std::string::npos, at) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(std::string::npos, line.find("[counter [Messages Sent] not found]")) << line;
    EXPECT_EQ(std::string::npos, log.find("performance counters status ["));
}

TEST(AgentProgram, FailurePathsEndWithTheirExitCodes) {
    {
        AgentFolder folder;
        zvtest::WriteFile(folder.Path("appdata"), "a file where the folder belongs");
        AgentRun run(folder, {"-debug"});
        ASSERT_TRUE(run.Wait(20s));
        EXPECT_NE(0, run.ExitCode());
        EXPECT_NE(1, run.ExitCode());
        EXPECT_FALSE(run.Stderr().empty());
        EXPECT_TRUE(folder.Log().empty());
    }
    {
        AgentFolder folder(
            "<ReconnectTimeout_ms>7000</ReconnectTimeout_ms><clientPoll_ms>60s</clientPoll_ms>");
        AgentRun run(folder, {"-debug"});
        ASSERT_TRUE(run.Wait(30s));
        EXPECT_EQ(1, run.ExitCode());
        EXPECT_NE(std::string::npos, run.Stdout().find("Agent failed. Error [0x")) << run.Stdout();
    }
    {
        AgentFolder folder(
            "<ExecutionMode>agent</ExecutionMode><deviceID>0f8fad5b-d9cb-469f-a165-70867728950e</"
            "deviceID>");
        AgentRun run(folder, {"-debug", "loglevel=29", "logtype=65537"});
        ASSERT_TRUE(run.Wait(60s));
        EXPECT_EQ(1, run.ExitCode());
        EXPECT_NE(std::string::npos,
                  folder.Log().find("Failed to load certificate with Subject ["));
    }
}

// Fed from a pipe that stays open, as in "sleep 40 | zviagent -provision":
// no menu, no question, no ENTER wait; the result is printed and the
// command ends with its exit code.
TEST(AgentProgram, ProvisioningFedFromAPipeShowsNoDialogAndNeverWaits) {
    const char kPrompt[] = "Press ENTER to continue...";
    const char kMenuPrompt[] = "Choose an option>";
    const int closed = zvtest::ClosedLoopbackPort();
    ASSERT_NE(0, closed);
    const std::string port = "port=" + std::to_string(closed);
    const struct {
        std::vector<std::string> args;
        bool failed;     // the menu number does not convert
        bool attempted;  // a connection was tried and failed
    } cases[] = {
        // No command: interactive provisioning, without its dialog here.
        {{"target=127.0.0.1", port}, false, true},
        {{"-provision", "target=127.0.0.1", port}, false, true},
        {{"-provision", "-s", "target=127.0.0.1", port}, false, true},
        {{"-provision", "menu=first"}, true, false},
        {{"-reprovision", "menu=first"}, true, false},
        // The fall-back fails the same way; its failure is not shown again.
        {{"menu=first"}, true, false},
    };
    for (const auto& c : cases) {
        const std::string label = c.args.front();
        AgentFolder folder;
        AgentRun run(folder, c.args);
        ASSERT_TRUE(run.Wait(30s)) << label << ": " << run.Stdout();
        EXPECT_EQ(1, run.ExitCode()) << label;
        const std::string out = run.Stdout();
        EXPECT_EQ(std::string::npos, out.find(kPrompt)) << label << ": " << out;
        EXPECT_EQ(std::string::npos, out.find(kMenuPrompt)) << label << ": " << out;
        const auto failure = out.find("Agent failed. Error [0x");
        EXPECT_EQ(c.failed, failure != std::string::npos) << label << ": " << out;
        if (c.failed) {
            // The provisioning command repeats the failure text.
            const std::string text = out.substr(failure, out.find('\n', failure) - failure);
            EXPECT_EQ(label != "menu=first",
                      out.find("\n" + text + "\n", failure + 1) != std::string::npos)
                << label << ": " << out;
        }
        EXPECT_EQ(c.attempted, out.find("Connection failed with error [0x") != std::string::npos)
            << label << ": " << out;
    }
}

// On a terminal the dialog comes first and the shown result waits for ENTER.
TEST(AgentProgram, ProvisioningOnATerminalShowsItsDialogAndWaitsForEnter) {
    const char kPrompt[] = "Press ENTER to continue...";
    const struct {
        std::vector<std::string> args;
        std::vector<PtyStep> steps;
        const char* shown;
    } cases[] = {
        // No arguments: the connection dialog, cancelled, then its result.
        {{}, {{"Choose an option>", "0"}, {kPrompt, ""}}, "Cancelled"},
        {{"-provision", "menu=first"}, {{kPrompt, ""}}, "Agent failed. Error [0x"},
    };
    for (const auto& c : cases) {
        const std::string label = c.args.empty() ? "(none)" : c.args.front();
        AgentFolder folder;
        const auto result = RunOnPty(folder, c.args, c.steps);
        ASSERT_TRUE(result.finished) << label << ": " << result.transcript;
        EXPECT_EQ(1, result.exitCode) << label << ": " << result.transcript;
        const auto shown = result.transcript.find(c.shown);
        ASSERT_NE(std::string::npos, shown) << label << ": " << result.transcript;
        EXPECT_NE(std::string::npos, result.transcript.find(kPrompt, shown))
            << label << ": " << result.transcript;
    }
}

TEST(AgentProgram, TerminationSignalsEndAConsoleRunOrACommandAtOnce) {
    {
        AgentFolder folder;
        AgentRun run(folder, {"-debug", "loglevel=29"});
        ASSERT_TRUE(run.WaitForOutput(kAgentStarted, 30s));
        run.Signal(SIGINT);
        ASSERT_TRUE(run.Wait(10s));
        EXPECT_EQ(1, run.ExitCode());
        EXPECT_NE(std::string::npos,
                  run.Stdout().find("void CtrlHandler(int) - signal [2], terminate..."));
        // The process ended at once; should its alive block be left, the
        // test removes it (the next test asserts that none is).
        std::smatch match;
        const std::string log = folder.Log();
        if (std::regex_search(log, match, std::regex("LRPC endpoint \\[(YWA[0-9a-f]{32})\\]"))) {
            ::shm_unlink(("/Zorvik.Global" + match[1].str()).c_str());
        }
    }
    {
        AgentFolder folder;
        AgentRun run(folder, {"sleep=60000"});
        // A signal that comes before the handler is in place stays pending
        // until it is.
        ASSERT_TRUE(zvtest::WaitUntil(
            [&] { return boost::filesystem::is_directory(folder.Path("appdata/tmp")); }, 20s));
        const auto signalled = std::chrono::steady_clock::now();
        run.Signal(SIGTERM);
        ASSERT_TRUE(run.Wait(10s));
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
        EXPECT_EQ(1, run.ExitCode());
        EXPECT_NE(std::string::npos,
                  run.Stdout().find("void CtrlHandler(int) - signal [15], terminate..."));
    }
}

// A termination signal while the service is still starting, from the
// moment its alive block exists, or once it runs: the exit cleaners stop
// the service before the process ends, so nothing of it stays behind.
TEST(AgentProgram, ASignalDuringOrAfterTheStartLeavesNoAliveBlock) {
    for (const bool started : {false, true, false, false}) {
        AgentFolder folder;
        AgentRun run(folder, {"-debug", "loglevel=29"});
        std::string shm;
        ASSERT_TRUE(zvtest::WaitUntil(
            [&] {
                std::smatch match;
                const std::string log = folder.Log();
                if (!std::regex_search(log, match,
                                       std::regex("LRPC endpoint \\[(YWA[0-9a-f]{32})\\]")))
                    return false;
                shm = "/dev/shm/Zorvik.Global" + match[1].str();
                return true;
            },
            30s));
        if (started) {
            ASSERT_TRUE(run.WaitForOutput(kAgentStarted, 30s));
        } else {
            // Without a pause: the gap until the start returns is short.
            const auto end = std::chrono::steady_clock::now() + 30s;
            while (::access(shm.c_str(), F_OK) != 0) {
                ASSERT_LT(std::chrono::steady_clock::now(), end) << "no alive block";
                std::this_thread::yield();
            }
        }
        run.Signal(SIGTERM);
        ASSERT_TRUE(run.Wait(20s));
        EXPECT_EQ(1, run.ExitCode()) << started;
        const bool left = boost::filesystem::exists(shm);
        EXPECT_FALSE(left) << "started " << started << "\n" << folder.Log();
        if (left) ::unlink(shm.c_str());
    }
}

TEST(AgentProgram, WaitPidWaitsOnlyForANumberThatCanNameAProcess) {
    // Numbers outside the range of process ids would name, cut to it, the
    // first process (1 for both of the large ones), which never ends.
    for (const char* pid : {"0", "-1", "4294967297", "-4294967295"}) {
        AgentFolder folder;
        AgentRun run(folder, {std::string("waitPID=") + pid, "sleep=0", "loglevel=29"});
        ASSERT_TRUE(run.Wait(20s)) << pid;
        EXPECT_EQ(0, run.ExitCode()) << pid;
        EXPECT_NE(std::string::npos, folder.Log().find(std::string("WaitPID [") + pid + "]"))
            << pid;
    }
}

// The daemon's pid from its pid file, once the file is there.
pid_t DaemonPid(const AgentFolder& folder) {
    pid_t pid = 0;
    zvtest::WaitUntil(
        [&] {
            pid = static_cast<pid_t>(
                std::atol(zvtest::ReadFile(folder.Path("ruzazerez.pid")).c_str()));
            return pid > 0;
        },
        10s);
    return pid;
}

// Whether a line of the log was written by the process (the pid is padded
// to a width).
bool HasLineOf(const std::string& log, pid_t pid) {
    return std::regex_search(log, std::regex("PID: +" + std::to_string(pid) + " "));
}

bool Gone(pid_t pid) {
    return zvtest::WaitUntil([&] { return ::kill(pid, 0) != 0; }, 40s);
}

TEST(AgentProgram, DaemonStopsInOrderOnSigterm) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-daemon", "loglevel=29", "logtype=65537"},
          std::vector<std::string>{"-daemon", "zeta=1", "loglevel=29", "logtype=65537"}}) {
        AgentFolder folder;
        programtest::AddProvisionTarget(folder, zvtest::ClosedLoopbackPort());
        AgentRun parent(folder, args);
        ASSERT_TRUE(parent.Wait(20s));
        EXPECT_EQ(0, parent.ExitCode());
        const pid_t daemon = DaemonPid(folder);
        ASSERT_GT(daemon, 0);
        EXPECT_NE(parent.Pid(), daemon);
        ASSERT_TRUE(zvtest::WaitUntil(
            [&] { return folder.Log().find("LRPC endpoint [") != std::string::npos; }, 30s));
        std::this_thread::sleep_for(200ms);
        ::kill(daemon, SIGTERM);
        if (!Gone(daemon)) {
            ::kill(daemon, SIGKILL);
            FAIL() << "the daemon did not stop";
        }
        const std::string log = folder.Log();
        // The pid file names the process that ran the service.
        EXPECT_TRUE(HasLineOf(log, daemon));
        EXPECT_NE(std::string::npos, log.find("signal [15], stopping the Agent..."));
        EXPECT_NE(std::string::npos, log.find("exiting with exit code [0]")) << args.size();
        // The stopped daemon's pid file is gone.
        EXPECT_FALSE(boost::filesystem::exists(folder.Path("ruzazerez.pid")));
    }
}

TEST(AgentProgram, ASecondServiceFromTheSameFolderIsRefusedAtOnce) {
    AgentFolder folder;
    AgentRun first(folder, {"-debug", "loglevel=29", "logtype=65537"});
    ASSERT_TRUE(first.WaitForOutput(kStarted, 30s)) << first.Stdout() << first.Stderr();
    const std::string refusal = "Another agent is running from this folder, process id [" +
                                std::to_string(first.Pid()) + "]; this start is refused.";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-daemon", "loglevel=29", "logtype=65537"},
          std::vector<std::string>{"-debug", "loglevel=29", "logtype=65537"}}) {
        SCOPED_TRACE(args.front());
        const auto start = std::chrono::steady_clock::now();
        AgentRun second(folder, args);
        ASSERT_TRUE(second.Wait(20s)) << second.Stdout();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_EQ(1, second.ExitCode());
        EXPECT_NE(std::string::npos, second.Stdout().find(refusal)) << second.Stdout();
        // Refused before it detached: no pid file, no service of its own.
        EXPECT_FALSE(boost::filesystem::exists(folder.Path("ruzazerez.pid")));
        EXPECT_EQ(std::string::npos, second.Stdout().find(kStarted)) << second.Stdout();
    }
    EXPECT_NE(std::string::npos, folder.Log().find(refusal));
    // The first one runs on, and once it has stopped the folder is free again.
    first.Write("\n");
    ASSERT_TRUE(first.Wait(20s));
    EXPECT_EQ(0, first.ExitCode());
    AgentRun again(folder, {"-debug", "loglevel=29", "logtype=65537"});
    ASSERT_TRUE(again.WaitForOutput(kStarted, 30s)) << again.Stdout() << again.Stderr();
    again.Write("\n");
    ASSERT_TRUE(again.Wait(20s));
    EXPECT_EQ(0, again.ExitCode());
}

TEST(AgentProgram, AFailedStartShowsItsCauseBeforeTheWaitsOwnLine) {
    // The agent's certificate is configured, but its file is gone.
    AgentFolder folder;
    zvtest::WriteFile(folder.Program() + ".cfg",
                      "<?xml version=\"1.0\"?>\n<configuration><version>2.0</version><executer>"
                      "<FipsMode>false</FipsMode><ExecutionMode>agent</ExecutionMode>"
                      "<deviceID>0b7e6a52-3c1d-4e0f-9a8b-7c6d5e4f3a2b</deviceID></executer>"
                      "<certificate><CertStoreType>LocalMachine</CertStoreType>"
                      "<CertStore>cert</CertStore><CertSubject>gone agent</CertSubject>"
                      "<CACertStoreType>LocalMachine</CACertStoreType><CACertStore>cert"
                      "</CACertStore><CACertSubject>gone ca</CACertSubject></certificate>"
                      "<target><host0>127.0.0.1</host0><port0>" +
                          std::to_string(zvtest::ClosedLoopbackPort()) +
                          "</port0><protocol0>https</protocol0><priority0>1</priority0>"
                          "<deviceID0>HUB</deviceID0></target></configuration>\n");
    // Only errors are logged: the cause is an error line, and it is shown
    // on the console whatever is logged.
    AgentRun run(folder, {"-debug", "loglevel=16"});
    ASSERT_TRUE(run.Wait(30s)) << run.Stdout();
    EXPECT_EQ(1, run.ExitCode());
    const std::string out = run.Stdout();
    const auto cause = out.find("the agent service failed to start: ");
    const auto wait = out.find("ms for service to start, wait code [");
    ASSERT_NE(std::string::npos, cause) << out;
    ASSERT_NE(std::string::npos, wait) << out;
    EXPECT_LT(cause, wait) << out;
    const std::string line = out.substr(cause, out.find('\n', cause) - cause);
    EXPECT_NE(std::string::npos, line.find("[gone agent]")) << line;
    EXPECT_NE(std::string::npos, folder.Log().find("[ERROR] "));
    EXPECT_NE(std::string::npos, folder.Log().find(" - " + line + "\r\n")) << folder.Log();
}

TEST(AgentProgram, DaemonWithoutDetachRunsInTheStartingProcess) {
    AgentFolder folder;
    programtest::AddProvisionTarget(folder, zvtest::ClosedLoopbackPort());
    AgentRun run(folder, {"-daemon", "detach=false", "loglevel=29", "logtype=65537"});
    ASSERT_TRUE(zvtest::WaitUntil(
        [&] { return folder.Log().find("LRPC endpoint [") != std::string::npos; }, 30s));
    const std::string log = folder.Log();
    EXPECT_TRUE(HasLineOf(log, run.Pid())) << "pid [" << run.Pid() << "], log:\n" << log;
    std::this_thread::sleep_for(200ms);
    run.Signal(SIGTERM);
    ASSERT_TRUE(run.Wait(40s));
    EXPECT_EQ(0, run.ExitCode());
}

TEST(ExitWatchdog, EndsAProcessWhoseStaticDestructionBlocks) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(ZV_EXIT_WATCHDOG_HELPER, ZV_EXIT_WATCHDOG_HELPER, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_TRUE(zvtest::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20s));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
    EXPECT_GE(took, 4500ms);
    EXPECT_LT(took, 10s);
}

}  // namespace
