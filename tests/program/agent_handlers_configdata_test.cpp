// The agent's store of plug-in configuration data ("SetAgentConfigData",
// "GetAgentConfigData") asked through the loopback hub: values kept plain
// and in secure form under the agent's own key, the answers' shapes and
// errors, the configuration file's bytes on refusals, and no template or
// secret left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>
#include <string>
#include <vector>

#include "Agent.Service.Lib/base/CertificateAdapters.h"
#include "AsyncRpcCommon/config/ConfigUtility.h"
#include "AsyncRpcCommon/config/ProcessConfig.h"
#include "agent_hub_support.h"
#include "core/security/securestring.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

std::string Config(const AgentFolder& folder) {
    return zvtest::ReadFile(folder.Program() + ".cfg");
}

// The text of the element at the path below "configuration"; "<none>" when
// it is missing.
std::string Value(const AgentFolder& folder, const std::string& path) {
    ywAsyncRpcCommon::CMapXml document;
    if (!ywAsyncRpcCommon::ProcessConfigBase::LoadConfigFile(folder.Program() + ".cfg", document)) {
        return "<no file>";
    }
    const auto* node = document.FindChild("configuration." + path);
    return node ? node->data() : "<none>";
}

// The element names of a section, sorted.
std::vector<std::string> Keys(const AgentFolder& folder, const std::string& section) {
    std::vector<std::string> keys;
    ywAsyncRpcCommon::CMapXml document;
    ywAsyncRpcCommon::ProcessConfigBase::LoadConfigFile(folder.Program() + ".cfg", document);
    if (const auto* node = document.FindChild("configuration." + section)) {
        for (const auto& child : *node) keys.push_back(child.first);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

TEST(AgentConfigData, StoresSecureValuesUnderTheAgentsKeyAnswersThemAndRefusesBadInput) {
    Certificates certificates;
    HubProcess hub(HubOptions(certificates, CaIdentity(certificates), "SRVA"));
    ASSERT_NE(0, hub.Port());
    AgentFolder folder("");
    Configure(folder, {{hub.Port(), "SRVA"}}, true, kAgentId,
              "<PluginData><Other>x</Other></PluginData>");
    zvtest::TempFolder records("zv-e2e-probe");
    InstallProbe(folder, "Probe", "p", records.str(), "");
    {
        AgentRun init(folder, {"-initsecurestring"});
        ASSERT_TRUE(init.Wait(60s)) << init.Stdout();
        ASSERT_EQ(0, init.ExitCode()) << init.Stdout();
    }
    const std::string subject = Value(folder, "certificate.SecureStringCertSubject");
    ASSERT_NE("<none>", subject);
    AgentRun run(folder, AgentArguments());
    std::size_t at = 0;
    ASSERT_FALSE(hub.WaitForLine(std::string(" ") + kAgentId + ".YWA ", 30s, &at).empty())
        << folder.Log();

    const auto ask = [&](const std::string& type, const std::string& data) {
        const zv::rjson response = AskAgent(hub, type, data, at);
        EXPECT_TRUE(response.has("ResponseStatus")) << type << " " << data << "\n"
                                                    << TaskLines(hub);
        return response;
    };
    const std::string ok = "{\"errorCode\":0,\"errorMessage\":\"\"}";

    // A secure value is stored under the agent's key, neither in clear text
    // nor as its mere Base64, and answered in clear under its stored name.
    zv::rjson response = ask("SetAgentConfigData", "{\"PluginDataSec\":{\"DbKey\":\"s3cret\"}}");
    EXPECT_EQ("ValidResponse", response.at("ResponseStatus").to_string());
    EXPECT_EQ(ok, response.at("MessageData").to_string());
    const std::string stored = Value(folder, "PluginDataSec.DbKey");
    EXPECT_EQ(std::string::npos, stored.find("s3cret"));
    EXPECT_NE(ywCore::securestring("s3cret").ToBase64(), stored);  // the default provider's form
    InstallCertificateServices();
    ASSERT_EQ(0u, ywAsyncRpcCommon::ConfigUtility::SetSecureString(
                      folder.Path("cert/" + subject + ".pem"), ""));
    EXPECT_EQ("s3cret", ywCore::securestring::FromBase64(stored).decrypted().str());
    response = ask("GetAgentConfigData", "{\"PluginDataSec\":[\"dbkey\"]}");
    EXPECT_EQ("ValidResponse", response.at("ResponseStatus").to_string());
    EXPECT_EQ("{\"PluginData\":{},\"PluginDataSec\":{\"DbKey\":\"s3cret\"}}",
              response.at("MessageData").to_string());
    // A plug-in shares the plain values and the server's secure one, which
    // belongs to no plug-in.
    ASSERT_TRUE(
        zvtest::WaitUntil([&] { return !ProbePids(records.str(), "registered").empty(); }, 30s))
        << folder.Log();
    response =
        ProbeAsk(records.str(), "Probe", "GetAgentConfigData", "{\"PluginDataSec\":[\"DBKEY\"]}");
    EXPECT_EQ("{\"PluginData\":{},\"PluginDataSec\":{\"DbKey\":\"s3cret\"}}",
              response.at("MessageData").to_string());
    response = ProbeAsk(records.str(), "Probe", "SetAgentConfigData",
                        "{\"PluginData\":{\"FromPlugin\":\"y\"}}");
    EXPECT_EQ(ok, response.at("MessageData").to_string());
    EXPECT_EQ("y", Value(folder, "PluginData.FromPlugin"));

    // The other cases, in order: each answer, and what the file holds then.
    const struct {
        const char* type;
        std::string data;
        const char* status;
        std::string answer;    // the whole "MessageData", or
        std::string fragment;  // a part of "errorMessage" with "errorCode" 9
        bool unchanged;        // the configuration file's bytes stay
    } cases[] = {
        {"SetAgentConfigData", "{\"PluginData\":{\"Mode\":\"1\"}}", "ValidResponse", ok, "", false},
        {"GetAgentConfigData", "{\"PluginData\":[\"MODE\",\"absent\",null]}", "ValidResponse",
         "{\"PluginData\":{\"Mode\":\"1\"},\"PluginDataSec\":{}}", "", true},
        {"GetAgentConfigData", "{}", "ValidResponse", "{\"PluginData\":{},\"PluginDataSec\":{}}",
         "", true},
        {"GetAgentConfigData", "{\"PluginData\":5}", "ValidResponse", "",
         "JSON value is not an array.", true},
        {"GetAgentConfigData", "", "ValidResponse", "", "The document is empty.", true},
        {"GetAgentConfigData", "[]", "ValidResponse", "", "Not an object", true},
        {"SetAgentConfigData", "{}", "ValidResponse", ok, "", false},
        {"SetAgentConfigData", "{\"PluginData\":[]}", "ValidResponse", "",
         "JSON value is not an object.", true},
        {"SetAgentConfigData", "", "ValidResponse", "", "The document is empty.", true},
        {"SetAgentConfigData", "{\"PluginData\":{\"k\":5}}", "ValidResponse", "",
         "JSON value is not a string.  Cannot convert it to a string.", true},
        {"SetAgentConfigData", "{\"PluginData\":{\"Nul\":null,\"A\":\"1\",\"a\":\"2\",\"\":\"e\"}}",
         "ValidResponse", ok, "", false},
        // What XML cannot carry is refused before anything is written.
        {"SetAgentConfigData", "{\"PluginData\":{\"k\":\"a\\u0000b\"}}", "ErrorProcessingRequest",
         "{\"errorCode\":22,\"errorMessage\":\"value of key [k] holds a NUL character, which XML "
         "cannot carry\"}",
         "", true},
        {"SetAgentConfigData", "{\"PluginDataSec\":{\"a b\":\"x\"}}", "ErrorProcessingRequest",
         "{\"errorCode\":22,\"errorMessage\":\"key [a b] of [PluginDataSec] cannot be a "
         "configuration element name\"}",
         "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.data);
        const std::string before = Config(folder);
        response = ask(c.type, c.data);
        EXPECT_EQ(c.status, response.at("ResponseStatus").to_string());
        const std::string data = response.at("MessageData").to_string();
        if (!c.answer.empty()) {
            EXPECT_EQ(c.answer, data);
        } else {
            const zv::rjson error = zv::rjson::parse(data);
            EXPECT_EQ(9, error.at("errorCode").to_int32()) << data;
            EXPECT_NE(std::string::npos, error.at("errorMessage").to_string().find(c.fragment))
                << data;
            EXPECT_FALSE(error.has("PluginData")) << data;
        }
        if (c.unchanged) {
            EXPECT_EQ(before, Config(folder));
        }
    }
    EXPECT_EQ("1", Value(folder, "PluginData.Mode"));
    EXPECT_EQ("x", Value(folder, "PluginData.Other"));
    EXPECT_EQ("", Value(folder, "PluginData.Nul"));
    EXPECT_EQ("2", Value(folder, "PluginData.A"));
    EXPECT_EQ((std::vector<std::string>{"A", "FromPlugin", "Mode", "Nul", "Other"}),
              Keys(folder, "PluginData"));
    EXPECT_EQ(stored, Value(folder, "PluginDataSec.DbKey"));

    // A stored text that does not decipher under the agent's key fails the
    // whole answer, which then holds the error alone.
    const std::string withBroken = boost::algorithm::replace_first_copy(
        Config(folder), "<DbKey>", "<Broken>bm90IGVuY3J5cHRlZA==</Broken><DbKey>");
    ASSERT_NE(withBroken, Config(folder));
    zvtest::WriteFile(folder.Program() + ".cfg.new", withBroken);
    boost::filesystem::rename(folder.Program() + ".cfg.new", folder.Program() + ".cfg");
    response = ask("GetAgentConfigData", "{\"PluginDataSec\":[\"DbKey\",\"Broken\"]}");
    EXPECT_EQ("ValidResponse", response.at("ResponseStatus").to_string());
    const zv::rjson broken = zv::rjson::parse(response.at("MessageData").to_string());
    EXPECT_NE(0, broken.at("errorCode").to_int32());
    EXPECT_NE(std::string::npos, broken.at("errorMessage").to_string().find("[Broken]"));
    EXPECT_EQ(std::string::npos, response.at("MessageData").to_string().find("s3cret"));
    EXPECT_FALSE(broken.has("PluginDataSec"));
    EXPECT_FALSE(broken.has("PluginData"));

    StopAgent(run);
    EXPECT_TRUE(FilesIn(folder.Path("appdata/tmp")).empty())
        << boost::algorithm::join(FilesIn(folder.Path("appdata/tmp")), " ");
    // Verbose lines were written, none with the secret.
    const std::string log = folder.Log();
    EXPECT_NE(std::string::npos, log.find("SetAgentConfigDataTaskHandler"));
    EXPECT_EQ(std::string::npos, log.find("s3cret")) << LogLines(folder, "s3cret").front();
    // Nor its plain Base64 ("s3cret" encoded).
    EXPECT_EQ(std::string::npos, log.find("czNjcmV0")) << LogLines(folder, "czNjcmV0").front();
}

// The "PluginDataSec" elements in the file's order: name and [owner].
std::vector<std::string> SecureEntries(const AgentFolder& folder) {
    std::vector<std::string> entries;
    ywAsyncRpcCommon::CMapXml document;
    ywAsyncRpcCommon::ProcessConfigBase::LoadConfigFile(folder.Program() + ".cfg", document);
    if (const auto* node = document.FindChild("configuration.PluginDataSec")) {
        for (const auto& child : *node) {
            entries.push_back(child.first + " [" +
                              child.second.get<std::string>("<xmlattr>.owner", "") + "]");
        }
    }
    return entries;
}

// Each plug-in has a name space of its own in "PluginDataSec": two plug-ins
// writing one name make two entries and each reads its own; an entry the
// server wrote is read by every plug-in until one writes that name, and is
// then still the others' and the server's. The job engine's key is the job
// engine's also where the file records no owner (the server wrote it here):
// another plug-in neither reads nor writes it, and a refused write leaves
// the file as it was.
TEST(AgentConfigData, EachPluginReadsAndWritesItsOwnSecureEntriesOverTheSharedOnes) {
    Certificates certificates;
    HubProcess hub(HubOptions(certificates, CaIdentity(certificates), "SRVA"));
    ASSERT_NE(0, hub.Port());
    AgentFolder folder("");
    Configure(folder, {{hub.Port(), "SRVA"}}, true, kAgentId, "");
    zvtest::TempFolder probe("zv-e2e-probe");
    zvtest::TempFolder other("zv-e2e-other");
    InstallProbe(folder, "Probe", "p", probe.str(), "");
    InstallProbe(folder, "Other", "o", other.str(), "");
    {
        AgentRun init(folder, {"-initsecurestring"});
        ASSERT_TRUE(init.Wait(60s)) << init.Stdout();
        ASSERT_EQ(0, init.ExitCode()) << init.Stdout();
    }
    AgentRun run(folder, AgentArguments());
    std::size_t at = 0;
    ASSERT_FALSE(hub.WaitForLine(std::string(" ") + kAgentId + ".YWA ", 30s, &at).empty())
        << folder.Log();
    for (const auto* records : {&probe, &other}) {
        ASSERT_TRUE(zvtest::WaitUntil(
            [&] { return !ProbePids(records->str(), "registered").empty(); }, 30s))
            << folder.Log();
    }
    const std::string engineKey = "EbtCoqxjr_8d1521g89k7m";
    const std::string ok = "{\"errorCode\":0,\"errorMessage\":\"\"}";
    const std::string refused = "{\"errorCode\":13,\"errorMessage\":\"entry [";
    const std::string engineEntry = "{\"PluginDataSec\":{\"" + engineKey + "\":\"engine-key\"}}";
    const std::string all = "{\"PluginDataSec\":[\"Shared\",\"Name\",\"" + engineKey + "\"]}";
    const auto answer = [](const std::string& secure) {
        return "{\"PluginData\":{},\"PluginDataSec\":{" + secure + "}}";
    };
    const auto withEngineKey = [&](const std::string& secure) {
        return answer("\"" + engineKey + "\":\"engine-key\"" + (secure.empty() ? "" : ",") +
                      secure);
    };
    const zvtest::TempFolder* const server = nullptr;

    // The steps in order: who asks (null: the server), what, the whole
    // answer or its start, and whether the file stays as it was.
    const struct {
        const zvtest::TempFolder* records;
        const char* plugin;
        const char* type;
        std::string data;
        std::string answer;
        bool unchanged;
    } steps[] = {
        {server, "", "SetAgentConfigData",
         "{\"PluginDataSec\":{\"" + engineKey + "\":\"engine-key\",\"Shared\":\"from-server\"}}",
         ok, false},
        {&probe, "Probe", "GetAgentConfigData", all, answer("\"Shared\":\"from-server\""), true},
        {&other, "Other", "GetAgentConfigData", all, answer("\"Shared\":\"from-server\""), true},
        // The plug-in's own entries, spelled as it wrote them, the shared one
        // left as it was.
        {&probe, "Probe", "SetAgentConfigData",
         "{\"PluginData\":{\"ProbePlain\":\"p\"},"
         "\"PluginDataSec\":{\"Name\":\"p1\",\"shared\":\"probe-own\"}}",
         ok, false},
        {&other, "Other", "SetAgentConfigData", "{\"PluginDataSec\":{\"name\":\"o1\"}}", ok, false},
        {&probe, "Probe", "GetAgentConfigData", all,
         answer("\"Name\":\"p1\",\"shared\":\"probe-own\""), true},
        {&other, "Other", "GetAgentConfigData", all,
         answer("\"name\":\"o1\",\"Shared\":\"from-server\""), true},
        // The server reads the shared entry of a name, else the first one.
        {server, "", "GetAgentConfigData", all,
         withEngineKey("\"Name\":\"p1\",\"Shared\":\"from-server\""), true},
        // The server's write changes the shared entry alone.
        {server, "", "SetAgentConfigData", "{\"PluginDataSec\":{\"Shared\":\"server-2\"}}", ok,
         false},
        {&probe, "Probe", "GetAgentConfigData", all,
         answer("\"Name\":\"p1\",\"shared\":\"probe-own\""), true},
        {&other, "Other", "GetAgentConfigData", all,
         answer("\"name\":\"o1\",\"Shared\":\"server-2\""), true},
        {server, "", "GetAgentConfigData", all,
         withEngineKey("\"Name\":\"p1\",\"Shared\":\"server-2\""), true},
        // The job engine's key: no other plug-in writes it, also not whole
        // requests that name it.
        {&probe, "Probe", "SetAgentConfigData", engineEntry,
         refused + engineKey + "] of [PluginDataSec] is not bound to plugin [Probe]\"}", true},
        {&other, "Other", "SetAgentConfigData",
         "{\"PluginData\":{\"Plain\":\"x\"},\"PluginDataSec\":{\"" + engineKey + "\":\"o2\"}}",
         refused + engineKey + "] of [PluginDataSec] is not bound to plugin [Other]\"}", true},
        // The merge takes an element of this name for the order to empty its
        // section: it is no key, or one plug-in would erase the entries of
        // all the others and the engine's key with them.
        {&other, "Other", "SetAgentConfigData", "{\"PluginDataSec\":{\"_remove_\":\"\"}}",
         "{\"errorCode\":22,\"errorMessage\":\"key [_remove_] of [PluginDataSec] cannot be a "
         "configuration element name\"}",
         true},
        {&other, "Other", "SetAgentConfigData", "{\"PluginData\":{\"_Remove_\":\"x\"}}",
         "{\"errorCode\":22,\"errorMessage\":\"key [_Remove_] of [PluginData] cannot be a "
         "configuration element name\"}",
         true},
    };
    for (const auto& c : steps) {
        SCOPED_TRACE(std::string(c.records ? c.plugin : "server") + " " + c.type + " " + c.data);
        const std::string before = Config(folder);
        const zv::rjson response = c.records != nullptr
                                       ? ProbeAsk(c.records->str(), c.plugin, c.type, c.data)
                                       : AskAgent(hub, c.type, c.data, at);
        ASSERT_TRUE(response.has("MessageData")) << TaskLines(hub);
        const std::string data = response.at("MessageData").to_string();
        EXPECT_EQ(c.answer, data.substr(0, c.answer.size())) << data;
        if (c.unchanged) {
            EXPECT_EQ(before, Config(folder));
        }
    }
    EXPECT_EQ(2u, LogLines(folder, "refusing to write entry [" + engineKey + "]").size());
    EXPECT_EQ("<none>", Value(folder, "PluginData.Plain"));
    // One element per name and owner; the shared one first of its name,
    // where a reader that knows nothing of owners looks.
    EXPECT_EQ((std::vector<std::string>{engineKey + " []", "Shared []", "shared [Probe]",
                                        "Name [Probe]", "name [Other]"}),
              SecureEntries(folder));
    StopAgent(run);
}

}  // namespace
