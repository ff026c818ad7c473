// The agent program against the loopback hub in task mode: the two hub
// connections and their order, the registration, messages from the server,
// the pinned server certificate, the choice between two servers, the pause
// between attempts at a dead server and the orderly stop. Certificates are
// made by the tests; the agent's times are shortened in its configuration.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_hub_support.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

const char kMsgHandshake[] = "GET /zorvik/agentmanagement/msg?clientId=";
const char kFilesHandshake[] = "GET /zorvik/agentmanagement/files?clientId=";

// The connection number of a hub event line ("<word> <id> ...").
std::string ConnectionOf(const std::string& line) {
    const auto first = line.find(' ');
    const auto second = line.find(' ', first + 1);
    return line.substr(first + 1, second - first - 1);
}

TEST(AgentHub, ConnectsMessagingThenFilesRegistersOnceAndClosesBothOnStop) {
    Certificates certificates;
    HubProcess hub(HubOptions(certificates, CaIdentity(certificates), "SRVA"));
    ASSERT_NE(0, hub.Port());
    AgentFolder folder("");
    Configure(folder, {{hub.Port(), "SRVA"}}, true);
    AgentRun run(folder, AgentArguments());

    std::size_t at = 0;
    const std::string msg = hub.WaitForLine(kMsgHandshake, 30s, &at);
    ASSERT_FALSE(msg.empty()) << run.Stdout() << folder.Log();
    EXPECT_NE(std::string::npos, msg.find(std::string(kMsgHandshake) + kAgentId + " "));
    const std::string msgConnection = ConnectionOf(msg);
    // The messaging client's exchanges carry its own device ID.
    EXPECT_FALSE(
        hub.WaitForLine("call " + msgConnection + " " + kAgentId + ".YWA ", 10s, &at).empty());
    const std::string files = hub.WaitForLine(kFilesHandshake, 10s, &at);
    ASSERT_FALSE(files.empty()) << folder.Log();
    EXPECT_NE(std::string::npos, files.find(std::string(kFilesHandshake) + kAgentId + " "));
    const std::string filesConnection = ConnectionOf(files);
    EXPECT_FALSE(
        hub.WaitForLine("call " + filesConnection + " " + kAgentId + ".YWAF ", 10s, &at).empty());
    std::size_t from = 0;
    EXPECT_FALSE(
        hub.WaitForLine("task-register " + std::string(kAgentId) + ".YWA ", 10s, &from).empty());
    ASSERT_TRUE(zvtest::WaitUntil(
        [&] {
            return folder.Log().find(
                       "Status changed to: Messaging [Connected], Files "
                       "[Connected].") != std::string::npos;
        },
        10s))
        << folder.Log();

    // A few polls later: still one connection per hub, one registration.
    hub.Drain(3s);
    EXPECT_EQ(1u, hub.LinesStarting("task-register ").size());
    std::size_t msgHandshakes = 0, filesHandshakes = 0;
    for (const auto& line : hub.LinesStarting("handshake ")) {
        msgHandshakes += line.find(kMsgHandshake) != std::string::npos ? 1 : 0;
        filesHandshakes += line.find(kFilesHandshake) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(1u, msgHandshakes);
    EXPECT_EQ(1u, filesHandshakes);

    const auto stopAt = std::chrono::steady_clock::now();
    run.Write("\n");
    std::size_t closes = hub.Lines().size();
    EXPECT_FALSE(hub.WaitForLine("close " + msgConnection + " 1001", 5s, &closes).empty());
    closes = 0;
    EXPECT_FALSE(hub.WaitForLine("close " + filesConnection + " 1001", 5s, &closes).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 2s);
    ASSERT_TRUE(run.Wait(20s));
    EXPECT_EQ(0, run.ExitCode());
}

TEST(AgentHub, AnswersServerMessagesThroughTheMessagingHub) {
    Certificates certificates;
    HubProcess hub(HubOptions(certificates, CaIdentity(certificates), "SRVA"));
    ASSERT_NE(0, hub.Port());
    AgentFolder folder("");
    Configure(folder, {{hub.Port(), "SRVA"}}, true);
    AgentRun run(folder, AgentArguments());
    std::size_t at = 0;
    ASSERT_FALSE(hub.WaitForLine(std::string(" ") + kAgentId + ".YWA ", 30s, &at).empty())
        << folder.Log();

    struct Case {
        std::string type;
        std::string status;
        std::string data;  // the fragment "MessageData" holds
    };
    const std::vector<Case> cases = {
        {"infraPing", "ValidResponse", "\"status\":\"up\""},
        {"noSuchType", "ErrorProcessingRequest",
         "{\"errorCode\":34,\"errorMessage\":\"Invalid message type [noSuchType]\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const zv::rjson response = AskAgent(hub, c.type, "", at);
        ASSERT_TRUE(response.has("ResponseStatus")) << TaskLines(hub);
        EXPECT_EQ(c.status, response.at("ResponseStatus").to_string());
        const std::string data = response.at("MessageData").to_string();
        EXPECT_NE(std::string::npos, data.find(c.data)) << data;
        if (c.type == "infraPing") {
            EXPECT_TRUE(zv::rjson::parse(data).has("version")) << data;
        }
    }
    StopAgent(run);
}
// The hubs present their CA certificate itself; every certificate the
// server presents must carry the configured CA's thumbprint.
TEST(AgentHub, ConnectsOnlyToAServerPresentingThePinnedCa) {
    Certificates certificates;
    const auto& files = certificates.files;
    struct Case {
        const char* name;
        HubIdentity identity;
        bool agentHasCa;
        bool connects;
    };
    const std::vector<Case> cases = {
        {"pinned CA", {files.caFile, files.caKeyFile}, true, true},
        {"another self-signed", {files.strangerFile, files.strangerKeyFile}, true, false},
        {"leaf of the pinned CA", {certificates.LeafChainFile(), files.agentKeyFile}, true, false},
        {"no CA configured", {files.caFile, files.caKeyFile}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HubProcess hub(HubOptions(certificates, c.identity, "SRVA"));
        ASSERT_NE(0, hub.Port());
        AgentFolder folder("");
        Configure(folder, {{hub.Port(), "SRVA"}}, c.agentHasCa);
        AgentRun run(folder, AgentArguments());
        std::size_t at = 0;
        if (c.connects) {
            EXPECT_FALSE(hub.WaitForLine("open ", 30s, &at).empty()) << folder.Log();
        } else {
            // The agent gives up each connection in the TLS handshake and
            // tries again after its pause, again and again.
            EXPECT_FALSE(hub.WaitForLine("fail ", 30s, &at).empty()) << folder.Log();
            EXPECT_FALSE(hub.WaitForLine("fail ", 10s, &at).empty());
            EXPECT_TRUE(hub.LinesStarting("open ").empty());
            EXPECT_TRUE(hub.LinesStarting("handshake ").empty());
        }
        StopAgent(run);
    }
}

// The milliseconds of a log line's time stamp ("yy/mm/dd hh:mm:ss.mmm ..."),
// counted from the epoch so that a run across midnight keeps its order.
long long LineMs(const std::string& line) {
    std::tm when{};
    when.tm_year = 100 + std::stoi(line.substr(0, 2));
    when.tm_mon = std::stoi(line.substr(3, 2)) - 1;
    when.tm_mday = std::stoi(line.substr(6, 2));
    when.tm_hour = std::stoi(line.substr(9, 2));
    when.tm_min = std::stoi(line.substr(12, 2));
    when.tm_sec = std::stoi(line.substr(15, 2));
    return static_cast<long long>(::timegm(&when)) * 1000 + std::stol(line.substr(18, 3));
}

// A server that takes the TCP connection and never answers the TLS
// handshake: the kernel completes the connections of the backlog, nobody
// reads them.
class SilentServer {
public:
    SilentServer() {
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(m_socket, 64) != 0 ||
            ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            return;
        }
        m_port = ntohs(address.sin_port);
    }
    ~SilentServer() {
        if (m_socket >= 0) ::close(m_socket);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    int Port() const { return m_port; }

private:
    int m_socket = -1;
    int m_port = 0;
};

// Nothing of a connection may run once the agent's stop has returned: the
// process goes on to its exit and OpenSSL's clean-up. Clients are stopped
// here in the middle of their TLS handshakes, the ones given up at their
// start time-out (held for their deferred release) among them.
TEST(AgentHub, StopEndsEveryConnectionThreadEvenInAHandshakeTheServerNeverAnswers) {
    SilentServer server;
    ASSERT_NE(0, server.Port());
    AgentFolder folder("");
    Configure(folder, {{server.Port(), "SRVA"}}, true);
    AgentRun run(folder, AgentArguments());
    // Two start time-outs: the given-up clients' threads still wait in
    // their handshakes, and a new client is being started.
    ASSERT_TRUE(zvtest::WaitUntil(
        [&] { return LogLines(folder, "continuation failed with exception").size() >= 2; }, 30s))
        << folder.Log();
    StopAgent(run);

    const std::vector<std::string> started = LogLines(folder, ", starting wss thread.");
    const std::vector<std::string> finished = LogLines(folder, ", wss thread finished.");
    const std::vector<std::string> stopped =
        LogLines(folder, "TaskExecuter::Stop(DWORD) - completed in [");
    ASSERT_GE(started.size(), 2u);
    ASSERT_FALSE(stopped.empty()) << folder.Log();
    EXPECT_EQ(started.size(), finished.size()) << folder.Log();
    const std::string log = folder.Log();
    const auto stopAt = log.find(stopped.front());
    for (const auto& line : finished) {
        EXPECT_LT(log.find(line), stopAt) << line;
    }
}

TEST(AgentHub, TurnsToTheOtherServerAtOnceAndPausesBetweenAttemptsAtADeadOne) {
    Certificates certificates;
    auto hubA =
        std::make_unique<HubProcess>(HubOptions(certificates, CaIdentity(certificates), "A"));
    auto hubB =
        std::make_unique<HubProcess>(HubOptions(certificates, CaIdentity(certificates), "B"));
    ASSERT_NE(0, hubA->Port());
    ASSERT_NE(0, hubB->Port());
    const int portA = hubA->Port();
    const int portB = hubB->Port();
    AgentFolder folder("");
    Configure(folder, {{portB, "B"}, {portA, "A"}}, true);
    AgentRun run(folder, AgentArguments());

    // Server A sorts first: both are fresh, A is chosen.
    std::size_t at = 0;
    ASSERT_FALSE(hubA->WaitForLine(kMsgHandshake, 30s, &at).empty()) << folder.Log();
    ASSERT_FALSE(hubA->WaitForLine(kFilesHandshake, 10s, &at).empty()) << folder.Log();
    hubB->Drain(100ms);
    EXPECT_TRUE(hubB->LinesStarting("handshake ").empty());

    // A goes away: B was never used, so it is chosen without a wait, and
    // the files hub follows it.
    hubA->Kill();
    at = 0;
    EXPECT_FALSE(hubB->WaitForLine(kMsgHandshake, 10s, &at).empty()) << folder.Log();
    EXPECT_FALSE(hubB->WaitForLine(kFilesHandshake, 10s, &at).empty()) << folder.Log();

    // Both gone: attempts at each dead server keep at least the reconnect
    // pause between them.
    hubB->Kill();
    const auto attemptsAt = [&] {
        std::map<int, std::vector<long long>> found;
        for (const auto& line : LogLines(folder, "Chosen [")) {
            for (int port : {portA, portB}) {
                if (line.find("port [" + std::to_string(port) + "]") != std::string::npos) {
                    found[port].push_back(LineMs(line));
                }
            }
        }
        return found;
    };
    // A's first use and two attempts after both went, and two at B; slow
    // builds take longer to get there.
    EXPECT_TRUE(zvtest::WaitUntil(
        [&] {
            auto found = attemptsAt();
            return found[portA].size() >= 3 && found[portB].size() >= 2;
        },
        60s));
    // The log is complete once the agent has stopped.
    StopAgent(run);
    std::map<int, std::vector<long long>> attempts = attemptsAt();
    ASSERT_GE(attempts[portB].size(), 1u) << folder.Log();
    // Until B was chosen the agent never waited for a delay.
    for (const auto& line : LogLines(folder, "Nothing chosen, waiting for ")) {
        EXPECT_GT(LineMs(line), attempts[portB].front()) << line;
    }
    // A's first use, then at least two attempts after both went.
    EXPECT_GE(attempts[portA].size(), 3u) << folder.Log();
    EXPECT_GE(attempts[portB].size(), 2u);
    for (const auto& server : attempts) {
        for (std::size_t i = 1; i < server.second.size(); ++i) {
            EXPECT_GE(server.second[i] - server.second[i - 1], 1000) << server.first;
        }
    }
}

TEST(AgentHub, LaunchesPluginsWithTheAgentsEndpointReportsStartsAndStopsThemAll) {
    const std::string deviceId = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
    Certificates certificates;
    HubProcess hub(HubOptions(certificates, CaIdentity(certificates), "SRVA"));
    ASSERT_NE(0, hub.Port());
    AgentFolder folder("");
    // Restarts after 1, 2, 4 ... s.
    Configure(folder, {{hub.Port(), "SRVA"}}, true, deviceId,
              "<plugin_restart_timer><firstRetryTime>1</firstRetryTime></plugin_restart_timer>");
    zvtest::TempFolder good("zv-e2e-probe"), bad("zv-e2e-probe");
    InstallProbe(folder, "Probe", "p", good.str(), "");
    InstallProbe(folder, "Failing", "f", bad.str(), "exit");
    AgentRun run(folder, AgentArguments());
    const auto hubLog = [&] {
        std::string text;
        for (const auto& line : hub.Lines()) text += line + "\n";
        return text;
    };
    // The "MessageData" of the next agent message of that type.
    const auto nextMessage = [&](const std::string& type, std::size_t& at) {
        const std::string line = hub.WaitFor(
            [&](const std::string& l) {
                return l.rfind("task-message ", 0) == 0 &&
                       l.find("\"MessageType\":\"" + type + "\"") != std::string::npos;
            },
            30s, at);
        if (line.empty()) return std::string("none");
        const zv::rjson message = zv::rjson::parse(line.substr(line.find('{')));
        EXPECT_EQ("ZUR", message.at("RecipientId").to_string()) << line;
        EXPECT_EQ("SRVA", message.at("TargetEndpointId").to_string()) << line;
        return message.at("MessageData").to_string();
    };

    // The failing probe's first failure usually comes before the agent
    // knows its server (that count is sent again only when the server asks
    // for the registration); on a loaded machine it may come after, and is
    // then reported at once with its count. The next start succeeds and the
    // change is reported once, without a count.
    ASSERT_TRUE(zvtest::WaitUntil(
        [&] {
            return folder.Log().find("Status changed to: Messaging [Connected]") !=
                   std::string::npos;
        },
        30s))
        << folder.Log();
    // The preload start runs on the supervision thread, which a loaded
    // machine may reach after the connection.
    ASSERT_TRUE(zvtest::WaitUntil([&] { return !ProbePids(bad.str(), "exit").empty(); }, 30s))
        << folder.Log();
    zvtest::WriteFile(bad.str("command"), "none\n");
    std::size_t at = 0;
    EXPECT_EQ("{\"id\":\"Failing\"}", nextMessage("PluginStartSuccessful", at))
        << hubLog() << folder.Log();
    ASSERT_FALSE(ProbePids(bad.str(), "registered").empty());
    const std::string later = ProbePids(bad.str(), "registered").front();
    EXPECT_EQ(std::vector<std::string>{"SRVA"},
              ProbeValues(bad.str(), later, "register:_ams_deviceID="));
    EXPECT_EQ(std::vector<std::string>{"Failing"},
              ProbeValues(bad.str(), later, "register:_pluginId="));
    hub.Drain(1s);
    std::size_t successes = 0;
    std::size_t failures = 0;
    for (const auto& line : hub.LinesStarting("task-message ")) {
        const zv::rjson message = zv::rjson::parse(line.substr(line.find('{')));
        const std::string type = message.at("MessageType").to_string();
        if (type == "PluginStartSuccessful") {
            ++successes;
        } else if (type == "PluginStartFailed" && successes == 0) {
            EXPECT_EQ("{\"id\":\"Failing\",\"failureCount\":1}",
                      message.at("MessageData").to_string());
            ++failures;
        } else {
            ADD_FAILURE() << line;
        }
    }
    EXPECT_EQ(1u, successes) << TaskLines(hub);
    EXPECT_LE(failures, 1u) << TaskLines(hub);

    ASSERT_TRUE(
        zvtest::WaitUntil([&] { return !ProbePids(good.str(), "registered").empty(); }, 30s))
        << folder.Log();
    const std::string pid = ProbePids(good.str(), "registered").front();
    const std::vector<std::string> argv = ProbeValues(good.str(), pid, "argv[");
    ASSERT_EQ(6u, argv.size()) << zvtest::ReadFile(good.str(pid + ".txt"));
    EXPECT_EQ("0]=" + folder.Path("Plugins/p/probe"), argv[0]);
    EXPECT_EQ("1]=ep=YWA1b4e28ba2fa111d2883f0016d3cca427", argv[1]);
    EXPECT_EQ(0u, argv[2].rfind("2]=id=", 0)) << argv[2];
    EXPECT_EQ(".YWWP", argv[2].substr(argv[2].size() - 5));
    EXPECT_EQ("3]=ipc=ipc_mq_v1", argv[3]);
    EXPECT_EQ("4]=probe_dir=" + good.str(), argv[4]);
    // The agent's own level, and no FIPS paths from an agent in plain mode.
    EXPECT_EQ("5]=loglevel=29", argv[5]);
    EXPECT_EQ(std::vector<std::string>{folder.Path("Plugins/p")},
              ProbeValues(good.str(), pid, "cwd="));
    EXPECT_EQ(std::vector<std::string>{"Probe"},
              ProbeValues(good.str(), pid, "register:_pluginId="));
    EXPECT_EQ(std::vector<std::string>{deviceId},
              ProbeValues(good.str(), pid, "register:_agent_deviceID="));
    // The pool is the configured targets' server IDs.
    EXPECT_EQ(std::vector<std::string>{"SRVA"},
              ProbeValues(good.str(), pid, "register:_ams_deviceID_Pool="));

    // The stop ends every probe the agent started, within its budget.
    const auto stopAt = std::chrono::steady_clock::now();
    StopAgent(run);
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 30s);
    for (const auto& folderOf : {good.str(), bad.str()}) {
        for (const auto& started : ProbePids(folderOf, "start")) {
            EXPECT_NE(0, ::kill(std::stoi(started), 0)) << started << " is left";
        }
    }
}

}  // namespace
