// A plug-in package that carries its digest alone, installed by the
// discovery program under the real agent: the server's request over the
// hub's pinned websocket is installed, the same request from a server that
// polls the agent's plain-HTTP endpoint is not, whatever channel it claims.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "closed_port.h"
#include "discovery_support.h"
#include "plain_http_server.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

constexpr char kSecret[] = "discovery s3cr3t";
constexpr char kServerDevice[] = "SRVA.ZUR";

std::string InstallationResult(const zv::rjson& report) {
    if (!report.is_object() || !report.has("Result")) return "<no report>";
    return report.at("Result").to_string();
}

TEST(DiscoveryChannel, ADigestOnlyPackageFromTheHubIsInstalled) {
    DiscoveryAgent agent;
    ASSERT_NE(0, agent.hub.Port());
    zvtest::TempFolder demoRecords("zv-e2e-demo");
    zvtest::TempFolder work("zv-e2e-pkg");
    const DemoPackage demo = MakeDemoPackage(agent.signer, work.str(), "ApiDemo", "apidemo",
                                             "probe_dir=" + demoRecords.str(), false);
    agent.Start();
    ASSERT_TRUE(agent.Registered()) << agent.Diagnostics() << agent.folder.Log();

    std::string id;
    const zv::rjson answer = agent.Ask("InstallPlugins", "{\"plugins\":[" + demo.package + "]}",
                                       "Attachment=" + demo.archive, &id);
    ASSERT_TRUE(answer.has("ResponseTo")) << agent.Diagnostics();
    EXPECT_EQ("{\"transactionId\":\"" + id + "\"}", MessageText(answer, "MessageData"));
    ASSERT_TRUE(zvtest::WaitUntil(
        [&] {
            agent.hub.Drain(50ms);
            return !agent.MessagesOfType("PluginsInstallationComplete").empty();
        },
        120s))
        << agent.Diagnostics() << agent.folder.Log();
    const zv::rjson report = zv::rjson::parse(
        MessageText(agent.MessagesOfType("PluginsInstallationComplete").front(), "MessageData"));
    EXPECT_EQ(0u, InstallationResult(report).rfind(
                      "[{\"id\":\"ApiDemo\",\"installationResult\":\"success\"", 0))
        << InstallationResult(report);
    EXPECT_TRUE(boost::filesystem::exists(agent.Plugins() + "/apidemo/apitest"));
    StopAgent(*agent.run);
}

TEST(DiscoveryChannel, TheSameRequestFromAPlainHttpServerIsRefused) {
    const int port = zvtest::ClosedLoopbackPort();
    ASSERT_NE(0, port);
    AgentFolder folder("");
    InstallDiscovery(folder, "loglevel=31");
    installtest::Signer signer;
    signer.WriteCertificate(folder.Path("zviagent-signer.pem"));
    zvtest::TempFolder demoRecords("zv-e2e-demo");
    zvtest::TempFolder work("zv-e2e-pkg");
    const DemoPackage demo = MakeDemoPackage(signer, work.str(), "ApiDemo", "apidemo",
                                             "probe_dir=" + demoRecords.str(), false);
    ConfigurePlainHttpAgent(folder, port, kSecret);
    AgentRun run(folder, PlainHttpAgentArguments());
    const auto log = [&] { return ProgramLog(folder, kDiscoveryFileName); };
    ASSERT_TRUE(
        zvtest::WaitUntil([&] { return !LinesWith(log(), "directories: plugins [").empty(); }, 30s))
        << folder.Log();
    {
        PlainHttpServer server(port, kSecret, kServerDevice, kAgentId);
        ASSERT_TRUE(server.Connect(30s)) << folder.Log();
        const std::string id = server.Send({{"SourceEndpointId", kServerDevice},
                                            {"SenderId", "HubTester"},
                                            {"TargetEndpointId", kAgentId},
                                            {"RecipientId", "AgentService"},
                                            {"MessageType", "InstallPlugins"},
                                            {"MessageData", "{\"plugins\":[" + demo.package + "]}"},
                                            // A claim of the pinned channel counts for nothing.
                                            {"_origin_channel", "server"}},
                                           zvtest::Scaled(60s), {demo.archive});
        // The outcome the discovery program reports to the server.
        zv::rjson report;
        const auto reported = [&] {
            for (const auto& record : server.Tasks().Snapshot().messages) {
                const std::string type = record.map.GetValue("MessageType");
                if (type == "PluginsInstallationComplete" || type == "PluginsInstallationFailed") {
                    report = zv::rjson::parse(record.map.GetValue("MessageData"));
                    return true;
                }
            }
            return false;
        };
        ASSERT_TRUE(zvtest::WaitUntil(reported, 120s))
            << "request " << id << ", failed exchanges " << server.FailedExchanges()
            << "\ndiscovery log:\n"
            << log() << folder.Log();
        const std::string result = InstallationResult(report);
        EXPECT_EQ(0u, result.rfind("[{\"id\":\"ApiDemo\",\"installationResult\":\"failed\"", 0))
            << result;
        EXPECT_NE(std::string::npos,
                  result.find("could not be verified: sha256 alone came over a channel that is "
                              "not authenticated"))
            << result;
        EXPECT_FALSE(boost::filesystem::exists(folder.Path("Plugins/apidemo/apitest")));
        EXPECT_FALSE(boost::filesystem::exists(folder.Path("Plugins/ApiDemo.Agent.plugin")));
    }
    run.Signal(SIGTERM);
    EXPECT_TRUE(run.Wait(40s));
}

}  // namespace
