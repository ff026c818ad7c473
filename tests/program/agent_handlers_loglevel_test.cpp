// "SetLogLevel" asked through the loopback hub: the agent's own logging
// section (read again at once), the discovery plug-in's configuration file
// and the running plug-ins, each as the request's "pluginId" names them,
// with the answers of its refusals; no template is left behind.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <string>
#include <vector>

#include "AsyncRpcCommon/config/ProcessConfig.h"
#include "agent_hub_support.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

// The "logging" section of a configuration file as "Enable/Level/Options",
// a missing key as "-"; "none" without a file.
std::string Logging(const std::string& file) {
    ywAsyncRpcCommon::CMapXml document;
    if (!ywAsyncRpcCommon::ProcessConfigBase::LoadConfigFile(file, document)) return "none";
    std::string text;
    for (const char* key : {"Enable", "Level", "Options"}) {
        const auto* node = document.FindChild(std::string("configuration.logging.") + key);
        text += (text.empty() ? "" : "/") + (node ? node->data() : std::string("-"));
    }
    return text;
}

// The "logLevel" texts of the "SetLogLevel" messages the probe received, in
// order, each checked for the shape of the agent's level message.
std::vector<std::string> LevelsTold(const std::string& records, const std::string& pluginId,
                                    const std::string& agentId) {
    std::vector<std::string> levels;
    for (const auto& record : ProbeMessages(records)) {
        const zv::rjson message = record.at("message");
        if (record.at("type").to_string() != "SetLogLevel" || message.has("ResponseTo")) continue;
        EXPECT_EQ("AgentService", record.at("SenderId").to_string());
        EXPECT_EQ(pluginId, message.at("RecipientId").to_string());
        EXPECT_EQ("300", message.at("Timeout").to_string());
        EXPECT_EQ(agentId, message.at("SourceEndpointId").to_string());
        const zv::rjson data = zv::rjson::parse(record.at("MessageData").to_string());
        EXPECT_EQ(1u, data.to_map([](const zv::rjson&) { return 0; }).size());
        levels.push_back(data.at("logLevel").to_string());
    }
    return levels;
}

struct Probes {
    zvtest::TempFolder discovery{"zv-e2e-probe"};
    zvtest::TempFolder other{"zv-e2e-probe"};
};

TEST(AgentLogLevel, ChangesTheTargetsThePluginIdNamesAndAnswersItsRefusals) {
    Certificates certificates;
    HubProcess hub(HubOptions(certificates, CaIdentity(certificates), "SRVA"));
    ASSERT_NE(0, hub.Port());
    AgentFolder folder("");
    Configure(folder, {{hub.Port(), "SRVA"}}, true);
    Probes probes;
    InstallProbe(folder, "Discovery", "d", probes.discovery.str(), "");
    InstallProbe(folder, "Probe", "p", probes.other.str(), "");
    const std::string agentFile = folder.Program() + ".cfg";
    // The discovery plug-in's own configuration, without a logging section.
    const std::string discoveryFile = folder.Path("Plugins/d/probe.cfg");
    zvtest::WriteFile(discoveryFile,
                      "<?xml version=\"1.0\"?>\n<configuration><version>2.0</version><x>1</x>"
                      "</configuration>\n");
    AgentRun run(folder, AgentArguments());
    std::size_t at = 0;
    ASSERT_FALSE(hub.WaitForLine(std::string(" ") + kAgentId + ".YWA ", 30s, &at).empty())
        << folder.Log();
    for (const auto& records : {probes.discovery.str(), probes.other.str()}) {
        ASSERT_TRUE(
            zvtest::WaitUntil([&] { return !ProbePids(records, "registered").empty(); }, 30s))
            << folder.Log();
    }

    const std::string ok = "{\"errorCode\":0,\"errorMessage\":\"\"}";
    const struct {
        std::string data;
        const char* status;
        std::string answer;     // the whole "MessageData", or
        std::string fragment;   // a part of "errorMessage" with "errorCode" 9
        const char* agent;      // the agent's logging section afterwards
        const char* discovery;  // the discovery plug-in's
    } cases[] = {
        // Switched off, a level is left out: the discovery file had none.
        {"{\"pluginId\":[\"discovery\"],\"logLevel\":\"OFF\"}", "ValidResponse", ok, "", "-/-/-",
         "0/-/1"},
        {"{\"logLevel\":\"DEBUG\"}", "ValidResponse", ok, "", "1/DEBUG/1", "1/DEBUG/1"},
        {"{\"logLevel\":\"fatal\"}", "ValidResponse", ok, "", "1/ERROR/1", "1/ERROR/1"},
        {"{\"pluginId\":\"agentservice\",\"logLevel\":\"Warn\"}", "ValidResponse", ok, "",
         "1/WARN/1", "1/ERROR/1"},
        {"{\"pluginId\":[\"Discovery\"],\"logLevel\":\"All\"}", "ValidResponse", ok, "", "1/WARN/1",
         "1/VERBOSE/1"},
        {"{\"pluginId\":\"PROBE\",\"logLevel\":\"INFO\"}", "ValidResponse", ok, "", "1/WARN/1",
         "1/VERBOSE/1"},
        {"{\"pluginId\":null,\"logLevel\":\"WARN\"}", "ValidResponse", ok, "", "1/WARN/1",
         "1/VERBOSE/1"},
        {"{\"pluginId\":\"AgentService\"}", "ErrorProcessingRequest",
         "{\"errorCode\":22,\"errorMessage\":\"Failed to process log level []\"}", "", "1/WARN/1",
         "1/VERBOSE/1"},
        {"[]", "ValidResponse", "", "Not an object", "1/WARN/1", "1/VERBOSE/1"},
        {"{\"pluginId\":5,\"logLevel\":\"INFO\"}", "ValidResponse", "",
         "JSON value is not a string.  Cannot convert it to a string.", "1/WARN/1", "1/VERBOSE/1"},
        {"{\"pluginId\":[\"AgentService\"],\"logLevel\":\"verbose\"}", "ValidResponse", ok, "",
         "1/VERBOSE/1", "1/VERBOSE/1"},
        // Last, both plug-ins by name: what went to them before has come.
        {"{\"pluginId\":[\"Probe\",\"Discovery\"],\"logLevel\":\"Error\"}", "ValidResponse", ok, "",
         "1/VERBOSE/1", "1/ERROR/1"},
    };
    // The agent's file had no logging section at first.
    EXPECT_EQ("-/-/-", Logging(agentFile));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        const zv::rjson response = AskAgent(hub, "SetLogLevel", c.data, at);
        ASSERT_TRUE(response.has("ResponseStatus")) << TaskLines(hub);
        EXPECT_EQ(c.status, response.at("ResponseStatus").to_string());
        const std::string data = response.at("MessageData").to_string();
        if (!c.answer.empty()) {
            EXPECT_EQ(c.answer, data);
        } else {
            const zv::rjson error = zv::rjson::parse(data);
            EXPECT_EQ(9, error.at("errorCode").to_int32()) << data;
            EXPECT_NE(std::string::npos, error.at("errorMessage").to_string().find(c.fragment))
                << data;
        }
        EXPECT_EQ(c.agent, Logging(agentFile));
        EXPECT_EQ(c.discovery, Logging(discoveryFile));
    }
    // Each running plug-in got the levels meant for it, as they were sent.
    const struct {
        std::string records;
        const char* id;
        std::vector<std::string> levels;
    } told[] = {
        {probes.discovery.str(), "Discovery", {"OFF", "DEBUG", "fatal", "All", "Error"}},
        {probes.other.str(), "Probe", {"DEBUG", "fatal", "INFO", "Error"}},
    };
    for (const auto& t : told) {
        SCOPED_TRACE(t.id);
        std::vector<std::string> levels;
        zvtest::WaitUntil(
            [&] {
                levels = LevelsTold(t.records, t.id, kAgentId);
                return levels.size() >= t.levels.size();
            },
            10s);
        EXPECT_EQ(t.levels, levels) << zvtest::ReadFile(t.records + "/messages");
    }
    // The agent read its configuration again with each change.
    EXPECT_FALSE(LogLines(folder, "log [DEBUG] : enabled [1], level [2]").empty()) << folder.Log();

    StopAgent(run);
    EXPECT_TRUE(FilesIn(folder.Path("appdata/tmp")).empty());
}

// Without a discovery plug-in the agent's own change stays, and the failure
// to find the plug-in's file ends the request before any plug-in is told.
TEST(AgentLogLevel, WithoutADiscoveryPluginOnlyTheAgentChanges) {
    Certificates certificates;
    HubProcess hub(HubOptions(certificates, CaIdentity(certificates), "SRVA"));
    ASSERT_NE(0, hub.Port());
    AgentFolder folder("");
    Configure(folder, {{hub.Port(), "SRVA"}}, true);
    zvtest::TempFolder records("zv-e2e-probe");
    InstallProbe(folder, "Probe", "p", records.str(), "");
    AgentRun run(folder, AgentArguments());
    std::size_t at = 0;
    ASSERT_FALSE(hub.WaitForLine(std::string(" ") + kAgentId + ".YWA ", 30s, &at).empty())
        << folder.Log();
    ASSERT_TRUE(
        zvtest::WaitUntil([&] { return !ProbePids(records.str(), "registered").empty(); }, 30s))
        << folder.Log();

    const zv::rjson response = AskAgent(hub, "SetLogLevel", "{\"logLevel\":\"Info\"}", at);
    ASSERT_TRUE(response.has("ResponseStatus")) << TaskLines(hub);
    EXPECT_EQ("ValidResponse", response.at("ResponseStatus").to_string());
    const zv::rjson data = zv::rjson::parse(response.at("MessageData").to_string());
    EXPECT_EQ(22, data.at("errorCode").to_int32());
    const std::string text = data.at("errorMessage").to_string();
    EXPECT_NE(std::string::npos, text.find("] does not exist.], File: ")) << text;
    EXPECT_EQ("1/INFO/1", Logging(folder.Program() + ".cfg"));
    // A level for the plug-in alone follows; it is the only one it gets.
    const zv::rjson second =
        AskAgent(hub, "SetLogLevel", "{\"pluginId\":\"Probe\",\"logLevel\":\"warn\"}", at);
    EXPECT_EQ("{\"errorCode\":0,\"errorMessage\":\"\"}", second.at("MessageData").to_string());
    std::vector<std::string> levels;
    zvtest::WaitUntil(
        [&] {
            levels = LevelsTold(records.str(), "Probe", kAgentId);
            return !levels.empty();
        },
        10s);
    EXPECT_EQ(std::vector<std::string>{"warn"}, levels);

    StopAgent(run);
    EXPECT_TRUE(FilesIn(folder.Path("appdata/tmp")).empty());
}

}  // namespace
