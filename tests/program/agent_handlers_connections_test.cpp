// The connection handlers asked through loopback hubs A and B (UUID server
// IDs, both presenting the pinned CA): "TestServerConnection" pings the
// endpoints of a description with clients of their own and leaves the
// agent's connection and configuration alone; "SetServerConnectionPool"
// merges the pool with the agent's active targets into its configuration;
// "SetNewServerConnection" moves the agent to the new server without an
// answer. A template the XML cannot carry, or a request of the wrong shape,
// changes nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "AsyncRpcCommon/config/ProcessConfig.h"
#include "agent_hub_support.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

constexpr char kServerA[] = "6f1c2e0a-3b4d-4c5e-8f60-7a8b9c0d1e2a";
constexpr char kServerB[] = "0b9e8d7c-6a5f-4e3d-9c2b-1a0f9e8d7c6b";

// A description of a hub's server with the given host name and IP address.
std::string Description(int port, const std::string& host, const std::string& ip,
                        const std::string& server = kServerB, const std::string& more = "") {
    return "{\"id\":\"" + server + "\",\"hostname\":\"" + host + "\",\"ip\":\"" + ip +
           "\",\"port\":\"" + std::to_string(port) + "\",\"serverID\":\"" + server + "\"" + more +
           "}";
}

// The keys and values of the configuration file's "target" section,
// "key=value", sorted: the agent saves its file with the keys of a section
// in its own order.
std::vector<std::string> TargetSection(const std::string& file) {
    ywAsyncRpcCommon::CMapXml document;
    std::vector<std::string> entries;
    if (!ywAsyncRpcCommon::ProcessConfigBase::LoadConfigFile(file, document)) return entries;
    if (const auto* section = document.FindChild("configuration.target")) {
        for (const auto& child : *section) {
            entries.push_back(child.first + "=" + child.second.data());
        }
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The section's entries of the targets (port, server, priority and status
// of each, on the loopback address), sorted as TargetSection gives them.
struct Entry {
    int port;
    std::string server;
    std::string priority;
    std::string status;
};
std::vector<std::string> Entries(const std::vector<Entry>& targets) {
    std::vector<std::string> entries;
    for (std::size_t index = 0; index < targets.size(); ++index) {
        const Entry& t = targets[index];
        const std::string i = std::to_string(index);
        for (const auto& entry : std::vector<std::string>{
                 "host" + i + "=127.0.0.1", "port" + i + "=" + std::to_string(t.port),
                 "IPAddress" + i + "=127.0.0.1", "protocol" + i + "=https",
                 "priority" + i + "=" + t.priority, "deviceID" + i + "=" + t.server,
                 "status" + i + "=" + t.status, "serverID" + i + "=" + t.server}) {
            entries.push_back(entry);
        }
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

class Connections : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(0, hubA.Port());
        ASSERT_NE(0, hubB.Port());
        Configure(folder, {{hubA.Port(), kServerA}}, true);
        configFile = folder.Program() + ".cfg";
    }
    // Starts the agent and waits for its registration at A.
    void Start() {
        run = std::make_unique<AgentRun>(folder, AgentArguments());
        ASSERT_FALSE(hubA.WaitForLine(std::string(" ") + kAgentId + ".YWA ", 30s, &at).empty())
            << folder.Log();
    }
    void TearDown() override {
        if (run) StopAgent(*run);
    }

    Certificates certificates;
    HubProcess hubA{HubOptions(certificates, CaIdentity(certificates), kServerA)};
    HubProcess hubB{HubOptions(certificates, CaIdentity(certificates), kServerB)};
    AgentFolder folder{""};
    std::string configFile;
    std::unique_ptr<AgentRun> run;
    std::size_t at = 0;
};

TEST_F(Connections, TestServerConnectionPingsEachEndpointAndChangesNothing) {
    Start();
    const std::string before = zvtest::ReadFile(configFile);
    const int b = hubB.Port();
    // Nothing listens on the IPv6 loopback: the hubs take 127.0.0.1 only.
    const std::string closed = "::1";
    const std::string failure = " Failed to process message: ";
    const struct {
        const char* name;
        std::string data;
        const char* status;
        std::uint32_t code;
        std::string message;  // the whole "errorMessage", or its start with `failure` after it
        bool failed;
    } cases[] = {
        {"hub B by address", Description(b, "127.0.0.1", ""), "ValidResponse", 0, "Ping [ok]",
         false},
        {"host name and address", Description(b, "localhost", "127.0.0.1"), "ValidResponse", 0,
         "Ping [ok]Ping [ok]", false},
        {"address equal to host but for case", Description(b, "LOCALHOST", "localhost"),
         "ValidResponse", 0, "Ping [ok]", false},
        {"host closed, address B", Description(b, closed, "127.0.0.1"), "ValidResponse", 0,
         "Ping [ok]", false},
        {"host B, address closed", Description(b, "127.0.0.1", closed), "ErrorProcessingRequest", 0,
         "Ping [ok]" + failure, true},
        {"nothing to ping", Description(b, "", ""), "ValidResponse", 38, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const zv::rjson response = AskAgent(hubA, "TestServerConnection", c.data, at);
        ASSERT_TRUE(response.has("ResponseStatus")) << TaskLines(hubA);
        EXPECT_EQ(c.status, response.at("ResponseStatus").to_string());
        const std::string data = response.at("MessageData").to_string();
        const zv::rjson answer = zv::rjson::parse(data);
        const std::string message = answer.at("errorMessage").to_string();
        if (c.failed) {
            EXPECT_EQ(0u, message.find(c.message)) << data;
            EXPECT_NE(0u, answer.at("errorCode").to_number<std::uint32_t>()) << data;
        } else {
            EXPECT_EQ("{\"errorCode\":" + std::to_string(c.code) + ",\"errorMessage\":\"" +
                          c.message + "\"}",
                      data);
        }
    }
    EXPECT_EQ(
        1u,
        LogLines(folder, "Ping failed for [" + closed + "]. Retrying with next available.").size());
    // A's connection carries on: the agent registered once and still answers
    // there; its targets and file are as they were.
    EXPECT_EQ(before, zvtest::ReadFile(configFile));
    EXPECT_TRUE(AskAgent(hubA, "infraPing", "", at).has("ResponseStatus")) << TaskLines(hubA);
    EXPECT_EQ(1u, hubA.LinesStarting(std::string("task-register ") + kAgentId + ".YWA ").size())
        << TaskLines(hubA);
}

TEST_F(Connections, SetServerConnectionPoolMergesThePoolWithTheActiveTarget) {
    Start();
    const int b = hubB.Port();
    const zv::rjson response = AskAgent(
        hubA, "SetServerConnectionPool",
        "{\"configTargets\":[" +
            Description(b, "127.0.0.1", "127.0.0.1", kServerB, ",\"priority\":\"5\"") + "]}",
        at);
    ASSERT_TRUE(response.has("ResponseStatus")) << TaskLines(hubA);
    EXPECT_EQ("ValidResponse", response.at("ResponseStatus").to_string());
    EXPECT_EQ("{\"errorCode\":0,\"errorMessage\":\"\"}", response.at("MessageData").to_string());
    // B sorts first by its priority; A stays as the active entry it was.
    EXPECT_EQ(Entries({{b, kServerB, "5", "2"}, {hubA.Port(), kServerA, "1", "1"}}),
              TargetSection(configFile));

    // A host name the XML cannot carry: no template, the file unchanged.
    const std::string before = zvtest::ReadFile(configFile);
    const zv::rjson refused =
        AskAgent(hubA, "SetServerConnectionPool",
                 "{\"configTargets\":[" + Description(b, "a\\u0000b", "") + "]}", at);
    ASSERT_TRUE(refused.has("ResponseStatus")) << TaskLines(hubA);
    EXPECT_EQ("ErrorProcessingRequest", refused.at("ResponseStatus").to_string());
    const zv::rjson answer = zv::rjson::parse(refused.at("MessageData").to_string());
    EXPECT_EQ(34, answer.at("errorCode").to_int32());
    EXPECT_EQ(0u, answer.at("errorMessage").to_string().find("Failed to create config template ["))
        << answer.write();
    EXPECT_EQ(before, zvtest::ReadFile(configFile));
}

TEST_F(Connections, SetNewServerConnectionMovesTheAgentToTheNewServerWithoutAnAnswer) {
    zvtest::TempFolder records{"zv-e2e-probe"};
    InstallProbe(folder, "Probe", "p", records.str(), "");
    Start();
    ASSERT_TRUE(
        zvtest::WaitUntil([&] { return !ProbePids(records.str(), "registered").empty(); }, 30s))
        << folder.Log();
    const std::vector<std::string> probes = ProbePids(records.str(), "registered");
    const std::string before = zvtest::ReadFile(configFile);

    // "connect" of the wrong type: answered, nothing changed.
    const zv::rjson refused = AskAgent(hubA, "SetNewServerConnection", "{\"connect\":{}}", at);
    ASSERT_TRUE(refused.has("ResponseStatus")) << TaskLines(hubA);
    EXPECT_EQ("ErrorProcessingRequest", refused.at("ResponseStatus").to_string());
    const zv::rjson answer = zv::rjson::parse(refused.at("MessageData").to_string());
    EXPECT_EQ(9, answer.at("errorCode").to_int32());
    const std::string message = answer.at("errorMessage").to_string();
    EXPECT_EQ(0u, message.find(" Failed to process message: ")) << message;
    EXPECT_NE(std::string::npos, message.find("JSON value is not an array.")) << message;
    EXPECT_EQ(before, zvtest::ReadFile(configFile));

    // A single description of B: B becomes the only target, the plug-in is
    // unloaded, the agent registers at B and A hears nothing back.
    const int b = hubB.Port();
    std::size_t atB = 0;
    std::string messageId;
    const zv::rjson silent =
        AskAgent(hubA, "SetNewServerConnection", Description(b, "127.0.0.1", "127.0.0.1"), at, "",
                 &messageId, 5s);
    EXPECT_FALSE(silent.has("ResponseStatus")) << silent.write();
    EXPECT_FALSE(hubB.WaitForLine(std::string(" ") + kAgentId + ".YWA ", 30s, &atB).empty())
        << folder.Log();
    EXPECT_EQ(Entries({{b, kServerB, "0", "2"}}), TargetSection(configFile));
    for (const auto& pid : probes) {
        EXPECT_TRUE(zvtest::WaitUntil([&] { return kill(std::stol(pid), 0) != 0; }, 30s)) << pid;
    }
    for (const auto& line : hubA.Lines()) {
        EXPECT_EQ(std::string::npos, line.find("\"ResponseTo\":\"" + messageId + "\"")) << line;
    }
}

}  // namespace
