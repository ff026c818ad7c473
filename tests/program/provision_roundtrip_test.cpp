// A provisioning run of the provisioning driver against the hub in its
// provisioning mode: the connection and the request the hub sees, the
// server's tasks and the agent's answers, what the run reports, what lands
// on disk, and the agent program that then registers with the identity it
// was given.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "provision_support.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

const char kProvisionHandshake[] = "GET /zorvik/agentmanagement/provision?clientId=";
const char kCredentialPassword[] = "cred-pa55-secret";

// The count of PEM blocks of the kind ("CERTIFICATE", "PRIVATE KEY") in the
// text.
std::size_t PemBlocks(const std::string& text, const std::string& kind) {
    std::size_t count = 0;
    const std::string begin = "-----BEGIN " + kind + "-----";
    for (auto at = text.find(begin); at != std::string::npos; at = text.find(begin, at + 1)) {
        ++count;
    }
    return count;
}

// The text of the element <name> inside the section <section> of the XML.
std::string ConfigValue(const std::string& xml, const std::string& section,
                        const std::string& name) {
    const std::regex sectionPattern("<" + section + ">([\\s\\S]*?)</" + section + ">");
    std::smatch sectionMatch;
    if (!std::regex_search(xml, sectionMatch, sectionPattern)) return "<no section>";
    const std::string body = sectionMatch[1].str();
    const std::regex valuePattern("<" + name + ">([^<]*)</" + name + ">");
    std::smatch valueMatch;
    if (!std::regex_search(body, valueMatch, valuePattern)) return "<none>";
    return valueMatch[1].str();
}

TEST(ProvisionRun, RoundTripInstallsTheIdentityWritesTheConfigurationAndTheAgentRegisters) {
    const auto& certs = ProvisionCerts();
    HubProcess messaging(ProvisionedMessagingHubOptions());
    ASSERT_NE(0, messaging.Port());
    HubProcess hub(ProvisionHubOptions());
    ASSERT_NE(0, hub.Port());
    AgentFolder folder(
        "<ExecutionMode>provision</ExecutionMode><clientPoll_ms>1000</clientPoll_ms>"
        "<ReconnectTimeout_ms>1000</ReconnectTimeout_ms>");
    AgentRun driver(
        LinkDriver(folder), folder,
        DriverArguments(hub.Port(),
                        {"recreateCert=1", "provisionID=prov-7", "credential=corp\\prov-user",
                         std::string("credentialPassword=") + kCredentialPassword}));

    // The connection: a fresh client ID, no client certificate, one request
    // object without properties or content.
    std::size_t at = 0;
    const std::string request = WaitForProvisionRequest(hub, at);
    ASSERT_FALSE(request.empty()) << driver.Stdout() << folder.Log();
    const std::regex requestPattern(
        "provision-request ([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\\.YWPROV "
        "request_agent_provision (\\{.*\\}) -");
    std::smatch requestMatch;
    ASSERT_TRUE(std::regex_match(request, requestMatch, requestPattern)) << request;
    const std::string uuid = requestMatch[1].str();
    // Only the task's own bookkeeping travels with the request.
    const zv::rjson properties = zv::rjson::parse(requestMatch[2].str());
    for (const auto& entry : properties.to_map()) {
        const std::string& key = entry.first;
        EXPECT_TRUE(key.size() > 4 && key.compare(key.size() - 4, 4, "_tm_") == 0) << key;
    }
    EXPECT_FALSE(hub.WaitForLine(std::string(kProvisionHandshake) + uuid + " ", 1s).empty());
    EXPECT_FALSE(hub.WaitForLine("call ", 1s).empty());
    EXPECT_EQ(1u, hub.LinesStarting("provision-request ").size());
    for (const auto& line : hub.LinesStarting("call ")) {
        EXPECT_NE(std::string::npos, line.find(" " + uuid + ".YWPROV ")) << line;
    }

    // The server's task: identify, the files, the data.
    hub.Send("provision-task - map task=identify " + ProvisionFiles() + " " +
             ProvisionDataMap(messaging.Port()));
    const std::string identify =
        hub.WaitForLine("provision-result provision-1 ProvisionResult 1 ", 20s, &at);
    ASSERT_FALSE(identify.empty()) << TaskLines(hub) << folder.Log();
    const zv::rjson identity = ResultMap(identify);
    ASSERT_TRUE(identity.has("task")) << identify;
    EXPECT_EQ("identify", identity.at("task").to_string());
    EXPECT_EQ("1", identity.at("RecreateCert").to_string());
    EXPECT_EQ("1", identity.at("is_active").to_string());
    EXPECT_EQ("0", identity.at("agent_type").to_string());
    EXPECT_EQ("prov-7", identity.at("provision_id").to_string());
    EXPECT_EQ("127.0.0.1", identity.at("target_hostname").to_string());
    EXPECT_EQ(std::to_string(hub.Port()), identity.at("target_port").to_string());
    EXPECT_EQ("corp", identity.at("cred_domain").to_string());
    EXPECT_EQ("prov-user", identity.at("cred_username").to_string());
    EXPECT_EQ(kCredentialPassword, identity.at("cred_password").to_string());

    const std::string done =
        hub.WaitForLine("provision-result provision-1 ProvisionResult 1 ", 20s, &at);
    ASSERT_FALSE(done.empty()) << TaskLines(hub) << folder.Log();
    const zv::rjson answer = ResultMap(done);
    EXPECT_EQ("0", answer.at("provision_code").to_string()) << done << folder.Log();
    EXPECT_EQ("provision_complete", answer.at("task").to_string());
    EXPECT_EQ(certs.agentDerHex, answer.at("agent_cert_hex").to_string());
    EXPECT_EQ(certs.agentSubject, answer.at("agent_cert_subject").to_string());
    EXPECT_FALSE(hub.WaitForLine("provision-answer provision-1 1 2", 10s, &at).empty());

    // What the run reports.
    ASSERT_TRUE(driver.Wait(40s)) << driver.Stdout();
    const std::string out = driver.Stdout();
    EXPECT_EQ(0, driver.ExitCode()) << out;
    EXPECT_EQ(uuid + ".YWPROV", DriverLine(out, "client"));
    EXPECT_EQ("0", DriverLine(out, "certificate")) << out;
    EXPECT_EQ("1", DriverLine(out, "work"));
    EXPECT_EQ("0", DriverLine(out, "wait"));
    EXPECT_EQ("0", DriverLine(out, "state"));
    EXPECT_EQ("0", DriverLine(out, "code"));
    EXPECT_EQ("0", DriverLine(out, "workwait"));
    EXPECT_EQ("0", DriverLine(out, "stopped"));
    const auto results = DriverResults(out);
    ASSERT_EQ(1u, results.count("deviceID")) << out;
    EXPECT_EQ(kProvisionedDevice, results.at("deviceID"));
    EXPECT_EQ(0u, results.count("password")) << out;
    EXPECT_EQ(0u, results.count("password_hex")) << out;

    // The credential's password goes to the server but never into the log.
    const std::string log = folder.Log();
    EXPECT_EQ(std::string::npos, log.find(kCredentialPassword));
    const auto logged = LogLines(folder, "cred_password");
    ASSERT_FALSE(logged.empty()) << log;
    for (const auto& line : logged) {
        EXPECT_NE(std::string::npos, line.find("*censored*")) << line;
    }

    // On disk: the CA's certificate alone, the agent's certificate with its
    // key and mode 0600, the configuration, and no temporary file.
    const std::string caFile = folder.Path("cert/" + certs.caSubject + ".pem");
    const std::string agentFile = folder.Path("cert/" + certs.agentSubject + ".pem");
    auto store = FilesIn(folder.Path("cert"));
    std::sort(store.begin(), store.end());
    std::vector<std::string> expected = {certs.agentSubject + ".pem", certs.caSubject + ".pem"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, store);
    const std::string caPem = zvtest::ReadFile(caFile);
    EXPECT_EQ(1u, PemBlocks(caPem, "CERTIFICATE"));
    EXPECT_EQ(std::string::npos, caPem.find("PRIVATE KEY"));
    const std::string agentPem = zvtest::ReadFile(agentFile);
    EXPECT_EQ(1u, PemBlocks(agentPem, "CERTIFICATE"));
    EXPECT_EQ(1u, PemBlocks(agentPem, "PRIVATE KEY"));
    struct stat info {};
    ASSERT_EQ(0, ::stat(agentFile.c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);
    EXPECT_TRUE(FilesIn(folder.Path("appdata/tmp")).empty());
    auto top = FilesIn(folder.Path(""));
    std::sort(top.begin(), top.end());
    for (const auto& name : top) {
        EXPECT_TRUE(name == "zviagent" || name == "zviagent.cfg" || name == "provision_driver" ||
                    name == "cert" || name == "appdata" || name == "syslog.txt")
            << name;
    }

    const std::string config = zvtest::ReadFile(folder.Program() + ".cfg");
    const struct {
        const char* section;
        const char* key;
        std::string value;
    } keys[] = {
        {"executer", "FipsMode", "false"},
        {"executer", "deviceID", kProvisionedDevice},
        {"executer", "ExecutionMode", "agent"},
        {"executer", "HttpServer", "false"},
        {"executer", "HttpServerProtocol", "https"},
        {"certificate", "CertStoreType", "LocalMachine"},
        {"certificate", "CertStore", "cert"},
        {"certificate", "CertSubject", certs.agentSubject},
        {"certificate", "CertThumbprint", certs.agentThumbprint},
        {"certificate", "CACertStore", "cert"},
        {"certificate", "CACertSubject", certs.caSubject},
        {"httpproxy", "accessType", "2"},
        {"target", "host0", "127.0.0.1"},
        {"target", "IPAddress0", "127.0.0.1"},
        {"target", "port0", std::to_string(messaging.Port())},
        {"target", "protocol0", "https"},
        {"target", "deviceID0", "PROVHUB"},
        {"target", "serverID0", "PROVHUB"},
    };
    for (const auto& k : keys) {
        EXPECT_EQ(k.value, ConfigValue(config, k.section, k.key))
            << k.section << "/" << k.key << "\n"
            << config;
    }
    EXPECT_EQ("<none>", ConfigValue(config, "executer", "ProvisionTimeout_ms"));

    // The agent in that folder now registers on the messaging hub, which
    // admits only a client certificate issued by the CA.
    AgentRun agent(folder, AgentArguments());
    std::size_t from = 0;
    EXPECT_FALSE(
        messaging
            .WaitForLine("task-register " + std::string(kProvisionedDevice) + ".YWA ", 40s, &from)
            .empty())
        << agent.Stdout() << folder.Log();
    EXPECT_FALSE(messaging.WaitForLine("GET /zorvik/agentmanagement/msg?clientId=", 1s).empty());
    StopAgent(agent);
}

}  // namespace
