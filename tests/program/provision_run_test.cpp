// "zviagent -provision -s" against the hub in its provisioning mode: the run
// trusts the hub by the CA thumbprint it is given, refuses it without trust
// before anything is exchanged and names the options that would trust it,
// admits it unverified only when told to, and ends in time against a port
// where nothing listens or a hub that answers every exchange with nothing; with "restart" it stops
// the agent service before the attempt and starts it after success (a recording fake of the
// service-control script lies beside the program). An agent started in
// provisioning mode provisions through its provisioning work with the trust
// of its configuration, then registers as an agent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "Provision.Client.Lib/tests/servicemanager_test_support.h"
#include "closed_port.h"
#include "provision_support.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;
using Clock = std::chrono::steady_clock;

std::vector<std::string> ProvisionArgs(int port, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"-provision",       "-s",
                                     "target=127.0.0.1", "port=" + std::to_string(port),
                                     "loglevel=29",      "logtype=65537"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Answers the run's request with a provisioning that installs the test's
// identity; false when no request came.
bool ProvisionThroughHub(HubProcess& hub) {
    std::size_t at = 0;
    if (WaitForProvisionRequest(hub, at).empty()) return false;
    hub.Send("provision-task - map task=identify " + ProvisionFiles() + " " +
             ProvisionDataMap(hub.Port()));
    return !hub.WaitForLine("provision-answer provision-1 1 2", 20s, &at).empty();
}

// The CA's colon-separated SHA-256 fingerprint in upper case, as other tools
// print it.
std::string ColonSha256() {
    std::string text;
    for (std::size_t i = 0; i < ProvisionCerts().caSha256.size(); i += 2) {
        if (!text.empty()) text += ':';
        text += ProvisionCerts().caSha256.substr(i, 2);
    }
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

TEST(ProvisionCommand, PinnedHubProvisionsAndTheRunReportsItsResult) {
    // The pin as the agent writes the SHA-1 thumbprint, and as the SHA-256
    // fingerprint that the refusal of an unpinned server prints.
    for (const std::string& pin : {ProvisionCerts().caThumbprint, ColonSha256()}) {
        SCOPED_TRACE(pin);
        HubProcess hub(ProvisionHubOptions());
        ASSERT_NE(0, hub.Port());
        AgentFolder folder;
        AgentRun run(folder,
                     ProvisionArgs(hub.Port(), {"provisionCaThumbprint=" + pin, "wait=20000"}));
        ASSERT_TRUE(ProvisionThroughHub(hub)) << run.Stdout() << TaskLines(hub) << folder.Log();
        ASSERT_TRUE(run.Wait(40s)) << run.Stdout();
        const std::string out = run.Stdout();
        EXPECT_EQ(0, run.ExitCode()) << out << folder.Log();
        EXPECT_NE(out.find("has shared secret [0]"), std::string::npos) << out;
        const auto done =
            out.find("Agent Provisioning: Provision task was completed with code [0x0]\n");
        ASSERT_NE(done, std::string::npos) << out;
        std::size_t at = done;
        for (const std::string& line : std::vector<std::string>{
                 "Provision message [",
                 std::string("Provision Device ID [") + kProvisionedDevice + "]",
                 "Provision cert_subject [" + ProvisionCerts().agentSubject + "]",
                 "Provision ca_cert_subject [" + ProvisionCerts().caSubject + "]"}) {
            const auto found = out.find("Agent Provisioning: " + line, at);
            EXPECT_NE(found, std::string::npos) << line << "\n" << out;
            if (found != std::string::npos) at = found;
        }
        // The identity was written into the configuration.
        const std::string config = zvtest::ReadFile(folder.Path("zviagent.cfg"));
        EXPECT_NE(config.find(ProvisionCerts().agentSubject), std::string::npos) << config;
    }
}

TEST(ProvisionCommand, HubWithoutTrustIsRefusedUnlessUnverifiedServersAreAllowed) {
    {
        HubProcess hub(ProvisionHubOptions());
        ASSERT_NE(0, hub.Port());
        AgentFolder folder;
        AgentRun run(folder, ProvisionArgs(hub.Port(), {"wait=3000"}));
        ASSERT_TRUE(run.Wait(40s)) << run.Stdout();
        const std::string out = run.Stdout();
        EXPECT_EQ(1, run.ExitCode()) << out;
        EXPECT_NE(out.find("provisioning server certificate is not trusted"), std::string::npos)
            << out;
        EXPECT_NE(out.find("provisionCaFile"), std::string::npos) << out;
        EXPECT_NE(out.find("provisionCaThumbprint"), std::string::npos) << out;
        // A failed handshake and no exchange.
        EXPECT_FALSE(hub.WaitForLine("fail ", 10s).empty());
        EXPECT_TRUE(hub.LinesStarting("open ").empty());
        EXPECT_TRUE(hub.LinesStarting("call ").empty());
    }
    HubProcess hub(ProvisionHubOptions());
    ASSERT_NE(0, hub.Port());
    AgentFolder folder;
    AgentRun run(folder,
                 ProvisionArgs(hub.Port(), {"-allowUnverifiedProvisioningServer", "wait=20000"}));
    ASSERT_TRUE(ProvisionThroughHub(hub)) << run.Stdout() << TaskLines(hub) << folder.Log();
    ASSERT_TRUE(run.Wait(40s)) << run.Stdout();
    EXPECT_EQ(0, run.ExitCode()) << run.Stdout() << folder.Log();
    EXPECT_FALSE(LogLines(folder, "accepting unverified provisioning server [").empty())
        << folder.Log();
}

TEST(ProvisionCommand, ClosedPortEndsTheRunWithinItsWait) {
    const int closed = zvtest::ClosedLoopbackPort();
    ASSERT_NE(0, closed);
    AgentFolder folder;
    const auto start = Clock::now();
    AgentRun run(folder, ProvisionArgs(closed, {"wait=1000"}));
    ASSERT_TRUE(run.Wait(20s)) << run.Stdout();
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(1, run.ExitCode()) << run.Stdout();
    EXPECT_NE(
        run.Stdout().find("Agent Provisioning: Provision task was completed with code [0x102]"),
        std::string::npos)
        << run.Stdout();
}

TEST(ProvisionCommand, HubThatAnswersEveryExchangeEmptyEndsTheRunWithinItsWait) {
    // Pings are answered, the provisioning request is taken and never
    // answered, and every poll is released at once with nothing in it.
    HubProcess hub(ProvisionHubOptions({"--hold-ms", "50"}));
    ASSERT_NE(0, hub.Port());
    hub.Send("provision-reply none");
    ASSERT_FALSE(hub.WaitForLine("ok provision-reply", 10s).empty());
    AgentFolder folder;
    const auto start = Clock::now();
    AgentRun run(
        folder, ProvisionArgs(hub.Port(), {"provisionCaThumbprint=" + ProvisionCerts().caThumbprint,
                                           "wait=3000"}));
    ASSERT_TRUE(run.Wait(30s)) << run.Stdout() << folder.Log();
    EXPECT_LT(Clock::now() - start, 15s);
    EXPECT_EQ(1, run.ExitCode()) << run.Stdout();
    std::size_t at = 0;
    EXPECT_FALSE(WaitForProvisionRequest(hub, at).empty()) << run.Stdout();
    EXPECT_FALSE(hub.LinesStarting("released ").empty());
    EXPECT_EQ(run.Stdout().find("Provision task was completed with code [0x0]"), std::string::npos)
        << run.Stdout();
}

TEST(ProvisionCommand, RestartStopsTheServiceBeforeAndStartsItAfterSuccess) {
    for (const int startStatus : {0, 5}) {
        SCOPED_TRACE(startStatus);
        HubProcess hub(ProvisionHubOptions());
        ASSERT_NE(0, hub.Port());
        AgentFolder folder;
        // Running, so that the run stops it; a start ends with the status.
        svctest::WriteExecutable(folder.Path("zviagentaid.sh"),
                                 "#!/bin/sh\necho \"$1 $2\" >> \"$(dirname \"$0\")/calls\"\n"
                                 "[ \"$1\" = start ] && exit " +
                                     std::to_string(startStatus) + "\nexit 0\n");
        AgentRun run(folder, ProvisionArgs(hub.Port(), {"provisionCaThumbprint=" +
                                                            ProvisionCerts().caThumbprint,
                                                        "wait=20000", "restart=true"}));
        std::size_t at = 0;
        ASSERT_FALSE(WaitForProvisionRequest(hub, at).empty()) << run.Stdout() << folder.Log();
        const auto before = svctest::Lines(folder.Path("calls"));
        EXPECT_NE(std::find(before.begin(), before.end(), "stop ruzazerez"), before.end());
        EXPECT_EQ(std::find(before.begin(), before.end(), "start ruzazerez"), before.end());
        hub.Send("provision-task - map task=identify " + ProvisionFiles() + " " +
                 ProvisionDataMap(hub.Port()));
        ASSERT_TRUE(run.Wait(40s)) << run.Stdout();
        const auto after = svctest::Lines(folder.Path("calls"));
        EXPECT_EQ(after.back(), "start ruzazerez") << folder.Log();
        if (startStatus == 0) {
            EXPECT_EQ(0, run.ExitCode()) << run.Stdout();
        } else {
            EXPECT_EQ(1, run.ExitCode()) << run.Stdout();
            EXPECT_NE(run.Stdout().find("; Agent service start error code: 0x5"), std::string::npos)
                << run.Stdout();
        }
    }
}

TEST(ProvisionCommand, AgentInProvisioningModeProvisionsWithTheConfiguredPinAndRegisters) {
    const auto& certs = ProvisionCerts();
    HubProcess messaging(ProvisionedMessagingHubOptions());
    ASSERT_NE(0, messaging.Port());
    HubProcess hub(ProvisionHubOptions());
    ASSERT_NE(0, hub.Port());
    AgentFolder folder(
        "<ExecutionMode>provision</ExecutionMode><clientPoll_ms>1000</clientPoll_ms>"
        "<ReconnectTimeout_ms>1000</ReconnectTimeout_ms><provisionCaThumbprint>" +
        certs.caThumbprint + "</provisionCaThumbprint>");
    std::string config = zvtest::ReadFile(folder.Program() + ".cfg");
    config.replace(config.find("</configuration>"), std::string("</configuration>").size(),
                   "<target><host>127.0.0.1</host><IPAddress>127.0.0.1</IPAddress><port>" +
                       std::to_string(hub.Port()) +
                       "</port><protocol>https</protocol><priority>1</priority></target>"
                       "</configuration>");
    zvtest::WriteFile(folder.Program() + ".cfg", config);
    AgentRun agent(folder, {"-debug", "loglevel=29", "logtype=65537"});
    std::size_t at = 0;
    ASSERT_FALSE(WaitForProvisionRequest(hub, at).empty()) << agent.Stdout() << folder.Log();
    hub.Send("provision-task - map task=identify " + ProvisionFiles() + " " +
             ProvisionDataMap(messaging.Port()));
    std::size_t from = 0;
    EXPECT_FALSE(
        messaging
            .WaitForLine("task-register " + std::string(kProvisionedDevice) + ".YWA ", 60s, &from)
            .empty())
        << agent.Stdout() << folder.Log();
    StopAgent(agent);
}

}  // namespace

// A loopback listener that takes connections into its backlog and never
// answers: the TLS handshake of a client waits in vain.
class SilentListener {
public:
    SilentListener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_fd >= 0 &&
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::listen(m_fd, 8) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            m_port = ntohs(address.sin_port);
        }
    }
    ~SilentListener() {
        if (m_fd >= 0) ::close(m_fd);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int Port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// The line "Agent Provisioning: Provision message [...]" of the run.
std::string ProvisionMessage(const std::string& out) {
    const std::string head = "Agent Provisioning: Provision message [";
    const auto at = out.find(head);
    if (at == std::string::npos) return "<none>";
    const auto end = out.find('\n', at);
    return out.substr(at + head.size(), end - at - head.size());
}

// A failed connection ends the run with the connection error, whose code and
// text stay; its cause follows them: a certificate without the pinned
// thumbprint shows both thumbprints; a refused connection, a server that
// never answers and a name that does not resolve each say so.
TEST(ProvisionCommand, AFailedConnectionNamesItsCauseAfterTheConnectionError) {
    HubProcess hub(ProvisionHubOptions());
    ASSERT_NE(0, hub.Port());
    const int closed = zvtest::ClosedLoopbackPort();
    ASSERT_NE(0, closed);
    SilentListener silent;
    ASSERT_NE(0, silent.Port());
    const auto& certs = ProvisionCerts();
    const struct {
        const char* label;
        std::string host;
        int port;
        std::vector<std::string> extra;
        std::vector<std::string> cause;
    } cases[] = {
        {"pin mismatch",
         "127.0.0.1",
         hub.Port(),
         {"provisionCaThumbprint=" + certs.agentThumbprint, "wait=20000"},
         {"provisioning server certificate does not carry the pinned thumbprint: subject [",
          certs.caSubject,
          "], SHA-1 thumbprint [" + certs.caThumbprint + "], SHA-256 fingerprint [" +
              certs.caSha256 + "], pinned provisionCaThumbprint [" + certs.agentThumbprint + "]"}},
        {"refused",
         "127.0.0.1",
         closed,
         {"provisionCaThumbprint=" + certs.caThumbprint, "wait=20000"},
         {"the connection to [127.0.0.1:" + std::to_string(closed) + "] was refused"}},
        {"time-out",
         "127.0.0.1",
         silent.Port(),
         {"provisionCaThumbprint=" + certs.caThumbprint, "wait=20000"},
         {"[127.0.0.1:" + std::to_string(silent.Port()) +
          "] took the connection but did not answer the TLS handshake in time"}},
        {"unresolvable",
         "zv-provision-test.invalid",
         hub.Port(),
         {"provisionCaThumbprint=" + certs.caThumbprint, "wait=20000"},
         {"the host name [zv-provision-test.invalid] does not resolve ("}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        AgentFolder folder;
        std::vector<std::string> args = {"-provision",       "-s",
                                         "target=" + c.host, "port=" + std::to_string(c.port),
                                         "loglevel=29",      "logtype=65537"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        AgentRun run(folder, args);
        ASSERT_TRUE(run.Wait(40s)) << run.Stdout();
        EXPECT_EQ(1, run.ExitCode()) << run.Stdout();
        const std::string message = ProvisionMessage(run.Stdout());
        EXPECT_EQ(0u, message.find("Protocol [https] - Connection failed with error [0x6] : "
                                   "No such device or address; "))
            << run.Stdout();
        std::size_t at = 0;
        for (const std::string& piece : c.cause) {
            const auto found = message.find(piece, at);
            EXPECT_NE(std::string::npos, found) << piece << "\n" << message;
            if (found != std::string::npos) at = found + piece.size();
        }
    }
    // Nothing past the handshake reached the hub.
    EXPECT_TRUE(hub.LinesStarting("open ").empty());
}
