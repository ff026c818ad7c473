// The channel the agent tells its discovery plug-in, end to end: a probe
// installed as "Discovery" records the "_origin_channel" of the server's
// requests the router redirects to it, from the hub's pinned websocket and
// from a server polling the agent's plain-HTTP endpoint, whatever the
// sender wrote under that key.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

#include "agent_hub_support.h"
#include "closed_port.h"
#include "plain_http_server.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

constexpr char kSecret[] = "channel s3cr3t";
constexpr char kServerDevice[] = "SRVA.ZUR";

// The "_origin_channel" of the first "InstallPlugins" the probe recorded;
// "<none>" when none came within the wait.
std::string RecordedChannel(const std::string& records) {
    std::string channel = "<none>";
    zvtest::WaitUntil(
        [&] {
            for (const auto& record : ProbeMessages(records)) {
                if (record.at("type").to_string() != "InstallPlugins") continue;
                const auto message = record.at("message");
                channel = message.has("_origin_channel") ? message.at("_origin_channel").to_string()
                                                         : std::string("<missing>");
                return true;
            }
            return false;
        },
        30s);
    return channel;
}

TEST(AgentOriginChannel, TheHubsWebsocketIsTheAuthenticatedServerWhateverTheMessageClaims) {
    Certificates certificates;
    HubProcess hub(HubOptions(certificates, CaIdentity(certificates), "SRVA"));
    ASSERT_NE(0, hub.Port());
    AgentFolder folder("");
    zvtest::TempFolder records("zv-e2e-probe");
    InstallProbe(folder, "Discovery", "d", records.str(), "");
    Configure(folder, {{hub.Port(), "SRVA"}}, true);
    AgentRun run(folder, AgentArguments());
    ProbeAnswers(records.str(), "InstallPlugins", "ValidResponse", "{}");
    std::size_t at = 0;
    const zv::rjson answer =
        AskAgent(hub, "InstallPlugins", "{}", at, "_origin_channel=" + HexPayload("agent"));
    EXPECT_TRUE(answer.has("ResponseTo")) << TaskLines(hub);
    EXPECT_EQ("server", RecordedChannel(records.str())) << folder.Log();
    StopAgent(run);
}

TEST(AgentOriginChannel, APlainHttpServerIsTheUnauthenticatedServerWhateverTheMessageClaims) {
    const int port = zvtest::ClosedLoopbackPort();
    ASSERT_NE(0, port);
    AgentFolder folder("");
    zvtest::TempFolder records("zv-e2e-probe");
    InstallProbe(folder, "Discovery", "d", records.str(), "");
    ConfigurePlainHttpAgent(folder, port, kSecret);
    AgentRun run(folder, PlainHttpAgentArguments());
    {
        PlainHttpServer server(port, kSecret, kServerDevice, kAgentId);
        ASSERT_TRUE(server.Connect(30s)) << folder.Log();
        server.Send({{"SourceEndpointId", kServerDevice},
                     {"SenderId", "ZUR"},
                     {"TargetEndpointId", kAgentId},
                     {"RecipientId", "AgentService"},
                     {"MessageType", "InstallPlugins"},
                     {"MessageData", "{}"},
                     {"_origin_channel", "server"}},
                    30s);
        EXPECT_EQ("server-plain", RecordedChannel(records.str()))
            << "failed exchanges " << server.FailedExchanges() << "\n"
            << folder.Log();
    }
    run.Signal(SIGTERM);
    EXPECT_TRUE(run.Wait(40s));
}

}  // namespace
