// An installation request for a demo plug-in (the plug-in API's test
// plug-in in a signed zip archive) served by the discovery program under
// the real agent: the request's answer, the agent told to load it, the new
// plug-in pinged, the job engine told, and the outcome reported to the
// server, in that order.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "discovery_support.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

// The types of the messages the discovery program sent, in order, as its
// plug-in library logs them, of the types given.
std::vector<std::string> SentTypes(const std::string& log, const std::vector<std::string>& types) {
    std::vector<std::string> sent;
    const std::string mark = "Plugin message sending [ [";
    for (const auto& line : LinesWith(log, mark)) {
        const auto begin = line.find(mark) + mark.size();
        const std::string type = line.substr(begin, line.find(']', begin) - begin);
        if (std::find(types.begin(), types.end(), type) != types.end()) sent.push_back(type);
    }
    return sent;
}

// The record of the first message of the type a probe wrote to the folder;
// an empty object when none came within the wait.
zv::rjson WaitRecord(const std::string& records, const std::string& type) {
    zv::rjson found = zv::rjson::object();
    zvtest::WaitUntil(
        [&] {
            for (const auto& record : ProbeMessages(records)) {
                if (record.at("type").to_string() == type) {
                    found = record;
                    return true;
                }
            }
            return false;
        },
        60s);
    return found;
}

TEST(DiscoveryInstall, ADemoPluginIsAnsweredLoadedPingedAnnouncedAndReportedInOrder) {
    DiscoveryAgent agent;
    ASSERT_NE(0, agent.hub.Port());
    zvtest::TempFolder demoRecords("zv-e2e-demo");
    zvtest::TempFolder jobRecords("zv-e2e-job");
    zvtest::TempFolder work("zv-e2e-pkg");
    InstallProbe(agent.folder, "JobEngine", "jobengine", jobRecords.str(), "");
    const DemoPackage demo = MakeDemoPackage(agent.signer, work.str(), "ApiDemo", "apidemo",
                                             "probe_dir=" + demoRecords.str());
    agent.Start();
    ASSERT_TRUE(agent.Registered()) << agent.Diagnostics() << agent.folder.Log();

    std::string id;
    const zv::rjson answer = agent.Ask("InstallPlugins", "{\"plugins\":[" + demo.package + "]}",
                                       "Attachment=" + demo.archive, &id);
    ASSERT_TRUE(answer.has("ResponseTo")) << agent.Diagnostics();
    EXPECT_EQ("ValidResponse", MessageText(answer, "ResponseStatus"));
    EXPECT_EQ("{\"transactionId\":\"" + id + "\"}", MessageText(answer, "MessageData"));

    // The outcome comes to the server as a message of its own.
    ASSERT_TRUE(zvtest::WaitUntil(
        [&] {
            agent.hub.Drain(50ms);
            return !agent.MessagesOfType("PluginsInstallationComplete").empty();
        },
        120s))
        << agent.Diagnostics() << agent.folder.Log();
    const zv::rjson complete = agent.MessagesOfType("PluginsInstallationComplete").front();
    EXPECT_EQ("HubTester", MessageText(complete, "RecipientId"));
    EXPECT_EQ("ValidResponse", MessageText(complete, "ResponseStatus"));
    const zv::rjson report = zv::rjson::parse(MessageText(complete, "MessageData"));
    EXPECT_EQ(id, report.at("transactionId").to_string());
    const std::string result = report.at("Result").to_string();
    EXPECT_EQ(0u, result.rfind("[{\"id\":\"ApiDemo\",\"installationResult\":\"success\"", 0))
        << result;

    // The agent loaded the new plug-in, which the discovery program pinged.
    const zv::rjson registered = WaitRecord(demoRecords.str(), "infraRegisterPlugin");
    EXPECT_TRUE(registered.has("message")) << agent.folder.Log();
    const zv::rjson ping = WaitRecord(demoRecords.str(), "infraPing");
    ASSERT_TRUE(ping.has("message")) << agent.Diagnostics();
    EXPECT_EQ(kDiscoveryId, MessageText(ping, "SenderId"));
    EXPECT_EQ("65", MessageText(ping.at("message"), "Timeout"));
    const zv::rjson configEvent = WaitRecord(jobRecords.str(), "ConfigEvent");
    ASSERT_TRUE(configEvent.has("message")) << agent.Diagnostics();
    EXPECT_EQ(kDiscoveryId, MessageText(configEvent, "SenderId"));

    const std::vector<std::string> order = {"InstallPlugins", "PluginsInstallationComplete",
                                            "infraPing", "ConfigEvent"};
    EXPECT_EQ((std::vector<std::string>{"InstallPlugins", "PluginsInstallationComplete",
                                        "infraPing", "ConfigEvent", "PluginsInstallationComplete"}),
              SentTypes(agent.Log(), order))
        << agent.Log();

    // Installed as the agent trusts it.
    struct stat program {};
    ASSERT_EQ(0, ::stat((agent.Plugins() + "/apidemo/apitest").c_str(), &program));
    EXPECT_EQ(0755u, program.st_mode & 07777);
    struct stat manifest {};
    ASSERT_EQ(0, ::stat((agent.Plugins() + "/ApiDemo.Agent.plugin").c_str(), &manifest));
    EXPECT_EQ(0644u, manifest.st_mode & 07777);
    StopAgent(*agent.run);
}

}  // namespace
