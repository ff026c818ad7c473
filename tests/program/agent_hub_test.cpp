// The agent program against the loopback hub in task mode: the two hub
// connections and their order, the registration, messages from the server,
// the pinned server certificate, the choice between two servers, the pause
// between attempts at a dead server and the orderly stop. Certificates are
// made by the tests; the agent's times are shortened in its configuration.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HubCertificates.h"
#include "agent_runner.h"
#include "core/text/rjson.h"
#include "hub_runner.h"
#include "temp_folder.h"

namespace {

using namespace std::chrono_literals;
using programtest::AgentFolder;
using programtest::AgentRun;
using programtest::HubProcess;
using zvtesthub::HubCertificates;

const char kStarted[] = "Agent has started. Hit ENTER to stop.";
const char kAgentId[] = "e2e-agent";
const char kMsgHandshake[] = "GET /zorvik/agentmanagement/msg?clientId=";
const char kFilesHandshake[] = "GET /zorvik/agentmanagement/files?clientId=";

// The test's certificates, and the chains a hub can present.
struct Certificates {
    zvtest::TempFolder folder{"zv-e2e-certs"};
    HubCertificates files{folder.str()};
    // A leaf issued by the CA, with the CA after it.
    std::string LeafChainFile() const {
        const std::string path = folder.str("leaf-chain.pem");
        zvtest::WriteFile(path, HubCertificates::Pem(HubCertificates::Agent()) +
                                    HubCertificates::Pem(HubCertificates::Ca()));
        return path;
    }
};

struct HubIdentity {
    std::string certificate;
    std::string key;
};

// A hub in task mode whose register answers carry "<server>.ZUR".
std::vector<std::string> HubOptions(const Certificates& c, const HubIdentity& identity,
                                    const std::string& server) {
    return {
        "--queue", "--tasks",    "--hold-ms", "500",          "--cert",      identity.certificate,
        "--key",   identity.key, "--ca",      c.files.caFile, "--server-id", server + ".ZUR"};
}

HubIdentity CaIdentity(const Certificates& c) {
    return {c.files.caFile, c.files.caKeyFile};
}

struct TargetOf {
    int port;
    std::string server;
};

// The agent in its normal mode with its certificate in the store "cert"
// (and the CA's beside it when withCa), the targets and short times.
void Configure(const AgentFolder& folder, const std::vector<TargetOf>& targets, bool withCa) {
    boost::filesystem::create_directories(folder.Path("cert"));
    zvtest::WriteFile(folder.Path("cert/agent.pem"),
                      HubCertificates::Pem(HubCertificates::Agent()) +
                          HubCertificates::Pem(HubCertificates::AgentKey()));
    if (withCa) {
        zvtest::WriteFile(folder.Path("cert/ca.pem"),
                          HubCertificates::Pem(HubCertificates::Ca()) +
                              HubCertificates::Pem(HubCertificates::CaKey()));
    }
    std::string target = "<target>";
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::string n = i == 0 ? "" : std::to_string(i);
        target +=
            "<host" + n + ">127.0.0.1</host" + n + "><IPAddress" + n + ">127.0.0.1</IPAddress" + n +
            "><port" + n + ">" + std::to_string(targets[i].port) + "</port" + n + "><serverID" + n +
            ">" + targets[i].server + "</serverID" + n + "><deviceID" + n + ">" +
            targets[i].server + "</deviceID" + n + "><priority" + n + ">1</priority" + n + ">";
    }
    target += "</target>";
    zvtest::WriteFile(
        folder.Program() + ".cfg",
        "<?xml version=\"1.0\"?>\n<configuration><version>2.0</version><executer>"
        "<FipsMode>false</FipsMode><deviceID>" +
            std::string(kAgentId) +
            "</deviceID><clientPoll_ms>1000</clientPoll_ms>"
            "<ReconnectTimeout_ms>1000</ReconnectTimeout_ms><serverTimeoutMeanS>1</"
            "serverTimeoutMeanS><interhubWaitTimeoutS>2</interhubWaitTimeoutS></executer>"
            "<certificate><CertStore>cert</CertStore><CertSubject>agent</CertSubject>"
            "<CACertSubject>ca</CACertSubject></certificate>" +
            target + "</configuration>\n");
}

std::vector<std::string> AgentArguments() {
    return {"-debug", "loglevel=29", "logtype=65537"};
}

// The connection number of a hub event line ("<word> <id> ...").
std::string ConnectionOf(const std::string& line) {
    const auto first = line.find(' ');
    const auto second = line.find(' ', first + 1);
    return line.substr(first + 1, second - first - 1);
}

// The hub's task and command lines, for failure messages.
std::string TaskLines(const HubProcess& hub) {
    std::string text;
    for (const auto& line : hub.Lines()) {
        if (line.rfind("task-", 0) == 0 || line.rfind("ok ", 0) == 0 ||
            line.rfind("error ", 0) == 0) {
            text += line + "\n";
        }
    }
    return text;
}

// Stops a console run with ENTER and expects it to end well.
void StopAgent(AgentRun& run) {
    run.Write("\n");
    ASSERT_TRUE(run.Wait(20s)) << run.Stdout() << run.Stderr();
    EXPECT_EQ(0, run.ExitCode()) << run.Stderr();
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

// The JSON map of the first "task-message" line from `at` on whose
// "ResponseTo" is the message ID.
zv::rjson ResponseTo(HubProcess& hub, const std::string& messageId, std::size_t& at) {
    const std::string line = hub.WaitFor(
        [&](const std::string& l) {
            return l.rfind("task-message ", 0) == 0 &&
                   l.find("\"ResponseTo\":\"" + messageId + "\"") != std::string::npos;
        },
        15s, at);
    if (line.empty()) return zv::rjson::object();
    return zv::rjson::parse(line.substr(line.find('{')));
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
        hub.Send(std::string("agent-message ") + kAgentId + ".YWA MessageType=" + c.type +
                 " RecipientId=AgentService TargetEndpointId=" + kAgentId);
        const std::string ok = hub.WaitForLine("ok agent-message ", 10s, &at);
        ASSERT_FALSE(ok.empty());
        const std::string id = ok.substr(std::string("ok agent-message ").size());
        std::size_t answers = at;
        EXPECT_FALSE(hub.WaitForLine("task-answer " + id + " 1 endtask", 15s, &answers).empty())
            << TaskLines(hub);
        const zv::rjson response = ResponseTo(hub, id, at);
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

// The milliseconds of the day of a log line ("yy/mm/dd hh:mm:ss.mmm ...").
long LineMs(const std::string& line) {
    const auto hours = std::stol(line.substr(9, 2));
    const auto minutes = std::stol(line.substr(12, 2));
    const auto seconds = std::stol(line.substr(15, 2));
    const auto millis = std::stol(line.substr(18, 3));
    return ((hours * 60 + minutes) * 60 + seconds) * 1000 + millis;
}

// The log lines with the text, in order.
std::vector<std::string> LogLines(const AgentFolder& folder, const std::string& text) {
    std::vector<std::string> lines;
    const std::string log = folder.Log();
    std::size_t begin = 0;
    for (auto end = log.find('\n'); end != std::string::npos; end = log.find('\n', begin)) {
        const std::string line = log.substr(begin, end - begin);
        if (line.find(text) != std::string::npos) lines.push_back(line);
        begin = end + 1;
    }
    return lines;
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
    std::this_thread::sleep_for(6s);
    // The log is complete once the agent has stopped.
    StopAgent(run);
    std::map<int, std::vector<long>> attempts;
    for (const auto& line : LogLines(folder, "Chosen [")) {
        for (int port : {portA, portB}) {
            if (line.find("port [" + std::to_string(port) + "]") != std::string::npos) {
                attempts[port].push_back(LineMs(line));
            }
        }
    }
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

}  // namespace
