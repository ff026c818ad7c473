// The agent's own handlers of its plug-ins, asked by the loopback hub in
// task mode and by probe plug-ins: the probes record every message they get
// and send scripted messages to the agent under their manifest ids.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent_hub_support.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

// An agent configured for a hub in task mode, started once its plug-ins are
// in place.
struct AgentOnHub {
    Certificates certificates;
    HubProcess hub{HubOptions(certificates, CaIdentity(certificates), "SRVA")};
    AgentFolder folder{""};
    std::unique_ptr<AgentRun> run;
    std::size_t at = 0;

    void Start(const std::string& sections = "") {
        Configure(folder, {{hub.Port(), "SRVA"}}, true, kAgentId, sections);
        run = std::make_unique<AgentRun>(folder, AgentArguments());
    }
    zv::rjson Ask(const std::string& type, const std::string& data, const std::string& extra = "") {
        return AskAgent(hub, type, data, at, extra);
    }
    std::string Config() const { return zvtest::ReadFile(folder.Program() + ".cfg"); }
};

// A manifest of a plug-in without a process of its own.
void InstallManifest(const AgentFolder& folder, const std::string& id) {
    boost::filesystem::create_directories(folder.Path("Plugins"));
    ::chmod(folder.Path("Plugins").c_str(), 0755);
    const std::string manifest = folder.Path("Plugins/" + id + ".Agent.plugin");
    zvtest::WriteFile(manifest, "{\"id\":\"" + id + "\"}");
    ::chmod(manifest.c_str(), 0644);
}

std::string Text(const zv::rjson& message, const std::string& key) {
    return message.has(key) ? message.at(key).to_string() : std::string("<none>");
}

std::vector<std::string> Texts(const zv::rjson& array) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < array.size(); ++i) texts.push_back(array.element(i).to_string());
    return texts;
}

// The part of an exception guard's text before its source file and line.
std::string UpToFile(const std::string& text) {
    const auto file = text.find("], File: ");
    return file == std::string::npos ? text : text.substr(0, file + 9);
}

TEST(AgentPluginHandlers, InstallationCompleteKeepsOnlyRegisteredRemoteIdsAndNoNewsWritesNothing) {
    AgentOnHub agent;
    ASSERT_NE(0, agent.hub.Port());
    InstallManifest(agent.folder, "A");
    InstallManifest(agent.folder, "Probe");
    agent.Start(
        "<worker_process_manager><remotely_disabled_plugins>Gone,A,PROBE</"
        "remotely_disabled_plugins><manually_disabled_plugins>Old</manually_disabled_plugins>"
        "</worker_process_manager>");

    // "Gone" has no manifest; "PROBE" names "Probe" in other letters and
    // stays as stored; the manual list is not this message's.
    zv::rjson answer = agent.Ask("PluginsInstallationComplete", "");
    ASSERT_TRUE(answer.has("ResponseTo")) << TaskLines(agent.hub) << agent.folder.Log();
    EXPECT_EQ("ValidResponse", Text(answer, "ResponseStatus"));
    EXPECT_FALSE(answer.has("MessageData")) << Text(answer, "MessageData");
    const std::string pruned = agent.Config();
    EXPECT_NE(std::string::npos,
              pruned.find("<remotely_disabled_plugins>A,PROBE</remotely_disabled_plugins>"))
        << pruned;
    EXPECT_NE(std::string::npos,
              pruned.find("<manually_disabled_plugins>Old</manually_disabled_plugins>"));

    answer = agent.Ask("PluginsInstallationComplete", "{\"ignored\":1}");
    EXPECT_EQ("ValidResponse", Text(answer, "ResponseStatus"));
    EXPECT_FALSE(answer.has("MessageData"));
    EXPECT_EQ(pruned, agent.Config());
    StopAgent(*agent.run);
}

TEST(AgentPluginHandlers, ShutdownSparesOnlyADiscoveryThatAsksItselfAndKillUnloadsTheNamedPlugin) {
    AgentOnHub agent;
    ASSERT_NE(0, agent.hub.Port());
    zvtest::TempFolder discovery("zv-e2e-probe"), other("zv-e2e-probe");
    InstallProbe(agent.folder, "Discovery", "d", discovery.str(), "");
    InstallProbe(agent.folder, "Probe", "p", other.str(), "");
    agent.Start();
    const auto registered = [&](const zvtest::TempFolder& records, std::size_t count) {
        return zvtest::WaitUntil(
            [&] { return ProbePids(records.str(), "registered").size() == count; }, 30s);
    };
    const auto exits = [](const zvtest::TempFolder& records) {
        return ProbePids(records.str(), "exit").size();
    };
    ASSERT_TRUE(registered(discovery, 1) && registered(other, 1)) << agent.folder.Log();

    // The discovery plug-in shuts the others down and goes on itself.
    const std::string transaction = "{\"transactionId\":\"t0\"}";
    zv::rjson answer = ProbeAsk(discovery.str(), "Discovery", "ShutdownAllPlugins", transaction);
    ASSERT_TRUE(answer.has("ResponseTo")) << agent.folder.Log();
    EXPECT_EQ("ValidResponse", Text(answer, "ResponseStatus"));
    EXPECT_EQ(transaction, Text(answer, "MessageData"));
    EXPECT_EQ(1u, exits(other));
    EXPECT_EQ(0u, exits(discovery));

    // Unloaded plug-ins come back with the next reading of the manifests.
    answer = agent.Ask("PluginsInstallationComplete", "");
    EXPECT_EQ("ValidResponse", Text(answer, "ResponseStatus")) << TaskLines(agent.hub);
    EXPECT_TRUE(registered(other, 2));
    EXPECT_EQ(1u, ProbePids(discovery.str(), "registered").size());

    // A "SenderId" is what the sender wrote: from the hub nothing is spared.
    answer = agent.Ask("ShutdownAllPlugins", "", "SenderId=Discovery");
    EXPECT_EQ("ValidResponse", Text(answer, "ResponseStatus")) << TaskLines(agent.hub);
    EXPECT_EQ(2u, exits(other));
    EXPECT_EQ(1u, exits(discovery)) << agent.folder.Log();
    answer = agent.Ask("PluginsInstallationComplete", "");
    EXPECT_EQ("ValidResponse", Text(answer, "ResponseStatus"));
    EXPECT_TRUE(registered(discovery, 2) && registered(other, 3));

    // "KillPlugin" finds the id without regard to case and answers the
    // request's own data.
    const std::string kill = "{\"id\":\"PROBE\",\"transactionId\":\"t1\"}";
    answer = agent.Ask("KillPlugin", kill);
    EXPECT_EQ("ValidResponse", Text(answer, "ResponseStatus"));
    EXPECT_EQ(kill, Text(answer, "MessageData"));
    EXPECT_EQ(3u, exits(other));
    for (const std::string data : {"{\"id\":\"Nobody\"}", "{\"id\":null}", "{}"}) {
        answer = agent.Ask("KillPlugin", data);
        EXPECT_EQ("ValidResponse", Text(answer, "ResponseStatus")) << data;
        EXPECT_EQ(data, Text(answer, "MessageData"));
    }
    struct {
        const char* data;
        const char* text;
    } const refused[] = {
        {"{\"id\":5}", "JSON value is not a string.  Cannot convert it to a string."},
        {"[]", "Not an object"},
    };
    for (const auto& c : refused) {
        answer = agent.Ask("KillPlugin", c.data);
        EXPECT_EQ("ErrorProcessingRequest", Text(answer, "ResponseStatus")) << c.data;
        const auto error = zv::rjson::parse(Text(answer, "MessageData"));
        EXPECT_EQ(9, error.at("errorCode").to_int32()) << c.data;
        EXPECT_EQ(c.text, error.at("errorMessage").to_string());
    }
    // None of these touched the discovery plug-in.
    EXPECT_EQ(1u, exits(discovery));
    StopAgent(*agent.run);
}

TEST(AgentPluginHandlers, PluginsStatusChangesOnlyTheRemoteListAndAnswersBothLists) {
    AgentOnHub agent;
    ASSERT_NE(0, agent.hub.Port());
    InstallManifest(agent.folder, "Known");
    agent.Start(
        "<worker_process_manager><remotely_disabled_plugins>Both</remotely_disabled_plugins>"
        "<manually_disabled_plugins>m,Both</manually_disabled_plugins></worker_process_manager>");
    using Ids = std::vector<std::string>;
    // In order: each row starts from the lists the rows before it left.
    struct {
        const char* data;
        // "Success", "Failed", or empty for an error response with code 22.
        const char* result;
        const char* message;
        Ids disabled;
        Ids manual;
        bool fileKept;
    } const rows[] = {
        {"null", "Success", "Operation succeeded", {"Both"}, {"m"}, true},
        {"[]", "Success", "Operation succeeded", {"Both"}, {"m"}, true},
        {R"([{"action":"DISABLE","id":"p"}])",
         "Success",
         "Operation succeeded",
         {"Both", "p"},
         {"m"},
         false},
        {R"([{"action":"disable","id":"q"},{"action":"Enable","id":"q"}])",
         "Success",
         "Operation succeeded",
         {"Both", "p"},
         {"m"},
         true},
        {R"([{"action":"enable","id":"r"},{"action":"disable","id":"r"}])",
         "Success",
         "Operation succeeded",
         {"Both", "p", "r"},
         {"m"},
         false},
        // Nothing of a request with a bad action is applied.
        {R"([{"action":"disable","id":"s"},{"action":"disable","id":"t"},{"action":"x","id":"u"}])",
         "Failed",
         "Exception: std::exception caught: Description: [Invalid action 'x'!], File: ",
         {},
         {},
         true},
        {R"([{"action":"disable","id":"P"}])",
         "Success",
         "Operation succeeded",
         {"Both", "p", "r"},
         {"m"},
         true},
        {R"([{"action":"disable","id":null}])",
         "Success",
         "Operation succeeded",
         {"", "Both", "p", "r"},
         {"m"},
         false},
        // Enabled remotely, still disabled manually.
        {R"([{"action":"enable","id":"both"}])",
         "Success",
         "Operation succeeded",
         {"", "p", "r"},
         {"Both", "m"},
         false},
        {"{}",
         "Failed",
         "Exception: std::exception caught: Description: [JSON value is not an array.], File: ",
         {},
         {},
         true},
        // The stored list is split at commas: "a,b" would come back as two ids.
        {R"([{"action":"disable","id":"a,b"}])",
         "Failed",
         "Exception: std::exception caught: Description: [Invalid plugin id 'a,b'!], File: ",
         {},
         {},
         true},
        // The configuration's XML cannot carry a NUL.
        {R"([{"action":"disable","id":"a\u0000b"}])", "", "", {}, {}, true},
        {"null", "Success", "Operation succeeded", {"", "p", "r"}, {"Both", "m"}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.data);
        const std::string before = agent.Config();
        const zv::rjson answer = agent.Ask("SetPluginsStatus", row.data);
        ASSERT_TRUE(answer.has("ResponseTo")) << TaskLines(agent.hub) << agent.folder.Log();
        const auto data = zv::rjson::parse(Text(answer, "MessageData"));
        if (*row.result == '\0') {
            EXPECT_EQ("ErrorProcessingRequest", Text(answer, "ResponseStatus"));
            EXPECT_EQ(22, data.at("errorCode").to_int32()) << Text(answer, "MessageData");
        } else {
            EXPECT_EQ("ValidResponse", Text(answer, "ResponseStatus"));
            EXPECT_EQ(row.result, data.at("Result").to_string());
            EXPECT_EQ(row.message, UpToFile(data.at("ResultMessage").to_string()));
        }
        if (std::string(row.result) == "Success") {
            EXPECT_EQ(row.disabled, Texts(data.at("DisabledPlugins")));
            EXPECT_EQ(row.manual, Texts(data.at("ManuallyDisabledPlugins")));
            EXPECT_EQ(Ids{"Known"}, Texts(data.at("KnownPlugins")));
        }
        if (row.fileKept) {
            EXPECT_EQ(before, agent.Config());
        }
    }
    StopAgent(*agent.run);
}

// Forty server messages for a plug-in that never registers wait for it
// without holding the agent's threads: the agent's own "GetVersion" is still
// answered at once, and once the registration wait is over each of the forty
// gets the delivery failure.
TEST(AgentPluginHandlers, MessagesForAPluginThatNeverRegistersLeaveTheAgentAnswering) {
    AgentOnHub agent;
    ASSERT_NE(0, agent.hub.Port());
    zvtest::TempFolder records("zv-e2e-probe");
    InstallProbe(agent.folder, "Probe", "p", records.str(), "noregister");
    agent.Start(
        "<worker_process_manager><agent_register_timeout>10000</agent_register_timeout>"
        "</worker_process_manager>");
    zv::rjson answer = agent.Ask("GetVersion", "");
    ASSERT_EQ("ValidResponse", Text(answer, "ResponseStatus"))
        << TaskLines(agent.hub) << agent.folder.Log();
    ASSERT_TRUE(zvtest::WaitUntil(
        [&] { return !ProbePids(records.str(), "register-ignored").empty(); }, 30s));

    const std::size_t from = agent.at;
    std::vector<std::string> ids;
    for (int i = 0; i < 40; ++i) {
        agent.hub.Send(std::string("agent-message - MessageType=probeHold RecipientId=Probe ") +
                       "TargetEndpointId=" + kAgentId + " MessageData=" +
                       HexPayload("hold-" + std::to_string(i)) + " Timeout_ms=60000");
        const std::string ok = agent.hub.WaitForLine("ok agent-message ", 10s, &agent.at);
        ASSERT_FALSE(ok.empty()) << TaskLines(agent.hub);
        ids.push_back(ok.substr(std::string("ok agent-message ").size()));
    }
    const auto asked = std::chrono::steady_clock::now();
    answer = agent.Ask("GetVersion", "");
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - asked)
                            .count();
    EXPECT_EQ("ValidResponse", Text(answer, "ResponseStatus")) << TaskLines(agent.hub);
    EXPECT_LT(tookMs, 2000);

    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        std::size_t at = from;
        const zv::rjson failure = ResponseTo(agent.hub, id, at);
        ASSERT_TRUE(failure.has("ResponseTo")) << TaskLines(agent.hub);
        EXPECT_EQ("DeliveryFailed", Text(failure, "ResponseStatus"));
        const auto error = zv::rjson::parse(Text(failure, "MessageData"));
        EXPECT_EQ(22, error.at("errorCode").to_int32());
        EXPECT_EQ("MessageData: DeliveryFailed, message was not persisted",
                  error.at("errorMessage").to_string());
    }
    StopAgent(*agent.run);
}

TEST(AgentPluginHandlers, ProbeAsksTheAgentUnderItsIdAndRecordsTheAnswer) {
    Certificates certificates;
    HubProcess hub(HubOptions(certificates, CaIdentity(certificates), "SRVA"));
    ASSERT_NE(0, hub.Port());
    AgentFolder folder("");
    Configure(folder, {{hub.Port(), "SRVA"}}, true);
    zvtest::TempFolder records("zv-e2e-probe");
    InstallProbe(folder, "Probe", "p", records.str(), "");
    AgentRun run(folder, AgentArguments());
    ASSERT_TRUE(
        zvtest::WaitUntil([&] { return !ProbePids(records.str(), "registered").empty(); }, 30s))
        << folder.Log();

    std::string id;
    const zv::rjson answer = ProbeAsk(records.str(), "Probe", "infraPing", "", "", &id);
    ASSERT_TRUE(answer.has("ResponseTo"))
        << zvtest::ReadFile(records.str("events")) << zvtest::ReadFile(records.str("messages"))
        << folder.Log();
    EXPECT_EQ("ValidResponse", answer.at("ResponseStatus").to_string());
    EXPECT_EQ("Probe", answer.at("RecipientId").to_string());
    EXPECT_EQ("AgentService", answer.at("SenderId").to_string());
    EXPECT_NE(std::string::npos, answer.at("MessageData").to_string().find("\"status\":\"up\""));
    // The record's own fields are the message's.
    bool recorded = false;
    for (const auto& record : ProbeMessages(records.str())) {
        const auto message = record.at("message");
        if (!message.has("ResponseTo") || message.at("ResponseTo").to_string() != id) continue;
        recorded = true;
        EXPECT_EQ("infraPing", record.at("type").to_string());
        EXPECT_EQ("AgentService", record.at("SenderId").to_string());
        EXPECT_EQ(answer.at("MessageData").to_string(), record.at("MessageData").to_string());
    }
    EXPECT_TRUE(recorded);
    StopAgent(run);
}

}  // namespace
