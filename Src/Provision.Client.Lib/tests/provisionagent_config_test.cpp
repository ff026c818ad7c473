// The agent configuration written after a provisioning: the keys of a new
// and of an existing file, the policy template merged first, the secrets
// kept out of the log, and the failures that leave the old file whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "AsyncRpcCommon/xml/MapXml.h"
#include "Provision.Client.Lib/provisioning/ProvisionAgent.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace {

using Messages = ywAsyncRpcCommon::param_map_t;
using ProvisionClientLib::CProvisionAgent;

constexpr const char* kAbsent = "<absent>";

struct Expected {
    const char* path;  // below "configuration", dotted
    const char* value;
};

// The value at the dotted path of the file, kAbsent when there is none.
std::string ValueAt(const std::string& file, const std::string& path) {
    ywAsyncRpcCommon::CMapXml document;
    utf_string error;
    if (!document.LoadXml(file, error)) return "<no document: " + error + ">";
    const auto* node = document.FindChild("configuration." + path);
    return node == nullptr ? kAbsent : node->data();
}

void ExpectValues(const std::string& file, const std::vector<Expected>& expected) {
    for (const auto& e : expected) EXPECT_EQ(ValueAt(file, e.path), e.value) << e.path;
}

CProvisionAgent Agent(const Messages& messages, bool requestProvisioning) {
    CProvisionAgent agent(0, messages, {}, requestProvisioning, 17790);
    agent.ApplyMessages();
    return agent;
}

class ProvisionAgentConfigTest : public zvtest::FreshLogCaptureTest {
protected:
    zvtest::TempFolder folder_{"zv-provcfg"};
    std::string cfg_ = folder_.str("zviagent.cfg");
};

TEST_F(ProvisionAgentConfigTest, ANewFileGetsTheTemplateTheRootAndEveryProvisionedKey) {
    // The template may add settings but not the agent's identity.
    zvtest::WriteFile(cfg_ + ".template",
                      "<configuration><logging><Enable>1</Enable></logging>"
                      "<executer><deviceID>from-template</deviceID></executer></configuration>");
    CProvisionAgent agent = Agent({{"deviceID", "dev-1"},
                                   {"ca_cert_subject", "CA One"},
                                   {"ca_store", "castore"},
                                   {"cert_subject", "Agent One"},
                                   {"cert_store", "agentstore"},
                                   {"server_http_port", "18000"},
                                   {"provision_id", "p-9"},
                                   {"shared_secret_encrypted", "c2VjcmV0"},
                                   {"proxy_access_type", "3"},
                                   {"proxy_uri", "http://proxy:3128"},
                                   {"proxy_username", "pu"},
                                   {"proxy_password_encrypted", "cHc="},
                                   {"target_host", "hub.example"},
                                   {"target_IP", "192.0.2.4"},
                                   {"target_port", "443"},
                                   {"target_protocol", "wss"},
                                   {"target_priority", "1"},
                                   {"target_deviceID", "dev-1"},
                                   {"target_ServerID", "srv"}},
                                  true);
    ywCertMgmt::certificateinfo older, installed;
    older.serialNumber = "01";
    installed.serialNumber = "0A0B";
    installed.thumbprint = "ABCDEF";
    agent.RecordInstalledCertificate(older);
    agent.RecordInstalledCertificate(installed);

    ASSERT_EQ(agent.WriteAgentConfig(cfg_), 0u);
    ExpectValues(cfg_, {{"version", "2.0"},
                        {"logging.Enable", "1"},
                        {"executer.deviceID", "dev-1"},
                        {"executer.ExecutionMode", "provision"},
                        {"executer.ProvisionTimeout_ms", "600000"},
                        {"executer.HttpServer", "false"},
                        {"executer.HttpServerPort", "18000"},
                        {"executer.HttpServerProtocol", "https"},
                        {"executer.ProvisionId", "p-9"},
                        {"certificate.CertStoreType", "LocalMachine"},
                        {"certificate.CertStore", "agentstore"},
                        {"certificate.CertSubject", "Agent One"},
                        {"certificate.CertSerial", "0A0B"},
                        {"certificate.CertThumbprint", "ABCDEF"},
                        {"certificate.CACertStoreType", "LocalMachine"},
                        {"certificate.CACertStore", "castore"},
                        {"certificate.CACertSubject", "CA One"},
                        {"certificate.SharedSecret", "c2VjcmV0"},
                        {"httpproxy.accessType", "3"},
                        {"httpproxy.uri", "http://proxy:3128"},
                        {"httpproxy.username", "pu"},
                        {"httpproxy.password", "cHc="},
                        {"target.host0", "hub.example"},
                        {"target.IPAddress0", "192.0.2.4"},
                        {"target.port0", "443"},
                        {"target.serverID0", "srv"}});
    // One tab per level, declared as UTF-8; saved through a temporary file
    // that is gone.
    EXPECT_EQ(zvtest::ReadFile(cfg_).rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                           "<configuration>\n\t<",
                                           0),
              0u);
    std::vector<std::string> names;
    for (const auto& entry : boost::filesystem::directory_iterator(folder_.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"zviagent.cfg", "zviagent.cfg.template"}));
}

TEST_F(ProvisionAgentConfigTest, TheTemplateSettingChoosesWhichPolicyIsMerged) {
    zvtest::WriteFile(cfg_ + ".template",
                      "<configuration><fromDefault><a>1</a></fromDefault></configuration>");
    const std::string other = folder_.str("other.template");
    zvtest::WriteFile(other, "<configuration><fromOther><a>1</a></fromOther></configuration>");
    const struct {
        const char* name;
        bool apply;
        std::string file;
        const char* fromDefault;
        const char* fromOther;
    } cases[] = {
        {"default template", true, "", "1", kAbsent},
        {"named template", true, other, kAbsent, "1"},
        {"no template", false, other, kAbsent, kAbsent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::filesystem::remove(cfg_);
        CProvisionAgent agent = Agent({{"deviceID", "d"}}, false);
        agent.SetupConfigTempate(c.apply, c.file);
        ASSERT_EQ(agent.WriteConfig(cfg_), 0u);
        ExpectValues(cfg_, {{"fromDefault.a", c.fromDefault},
                            {"fromOther.a", c.fromOther},
                            {"executer.deviceID", "d"}});
    }
}

TEST_F(ProvisionAgentConfigTest, AnExistingFileKeepsWhatTheProvisioningDoesNotSet) {
    const std::string existing =
        "<configuration><version>1.5</version>"
        "<executer><DEVICEID>old</DEVICEID><ProvisionTimeout_ms>5</ProvisionTimeout_ms>"
        "<LogLevel>7</LogLevel></executer>"
        "<certificate><SharedSecret>old-secret</SharedSecret><sharedsecret>dup</sharedsecret>"
        "<CertSerial>77</CertSerial></certificate>"
        "<httpproxy><uri>http://old</uri><username>ou</username><password>op</password>"
        "</httpproxy>"
        "<target><host0>kept.example</host0><port0>1</port0></target>"
        "<PluginData><a>b</a></PluginData></configuration>";
    const struct {
        const char* name;
        Messages messages;
        bool requestProvisioning;
        std::vector<Expected> expected;
    } cases[] = {
        {"agent mode drops the provisioning time-out; the id lands in the differently cased key",
         {{"deviceID", "new"}},
         false,
         {{"executer.ExecutionMode", "agent"},
          {"executer.ProvisionTimeout_ms", kAbsent},
          {"executer.DEVICEID", "new"},
          {"executer.LogLevel", "7"},
          {"version", "2.0"},
          {"certificate.CertSerial", "77"},
          {"PluginData.a", "b"}}},
        {"no shared secret removes every spelling of it",
         {},
         true,
         {{"certificate.SharedSecret", kAbsent}, {"executer.ProvisionTimeout_ms", "600000"}}},
        {"no proxy mode is disabled and keeps the proxy keys",
         {},
         false,
         {{"httpproxy.accessType", "2"},
          {"httpproxy.uri", "http://old"},
          {"httpproxy.username", "ou"},
          {"httpproxy.password", "op"}}},
        {"proxy mode 0 writes the credentials but not the address",
         {{"proxy_access_type", "0"}, {"proxy_uri", "http://new"}, {"proxy_username", "nu"}},
         false,
         {{"httpproxy.accessType", "0"},
          {"httpproxy.uri", "http://old"},
          {"httpproxy.username", "nu"},
          {"httpproxy.password", ""}}},
        {"proxy mode 1 keeps the proxy keys",
         {{"proxy_access_type", "1"}, {"proxy_username", "nu"}},
         false,
         {{"httpproxy.accessType", "1"}, {"httpproxy.username", "ou"}}},
        {"targets without a target device ID leave the section",
         {{"target_host", "new.example"},
          {"target_IP", "192.0.2.9"},
          {"target_port", "2"},
          {"target_protocol", "wss"},
          {"target_priority", "1"},
          {"target_deviceID", ""}},
         false,
         {{"target.host0", "kept.example"}, {"target.port0", "1"}}},
        {"an inactive agent runs its HTTP server",
         {{"is_active", "False"}},
         false,
         {{"executer.HttpServer", "true"}}},
        {"an unknown activity text counts as active",
         {{"is_active", "maybe"}},
         false,
         {{"executer.HttpServer", "false"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::WriteFile(cfg_, existing);
        EXPECT_EQ(Agent(c.messages, c.requestProvisioning).WriteAgentConfig(cfg_), 0u);
        ExpectValues(cfg_, c.expected);
    }
}

TEST_F(ProvisionAgentConfigTest, FailuresLeaveTheOldFileAndAnswerTheirCode) {
    zvtest::WriteFile(folder_.str("plain"), "x");
    const std::string underPlainFile = folder_.str("plain/zviagent.cfg");
    const std::string broken = "<configuration><x";
    const struct {
        const char* name;
        bool cli;
        const char* content;  // null: no file
        std::string path;
        DWORD code;
        std::string logged;
    } cases[] = {
        {"agent writer, path below a plain file", false, nullptr, underPlainFile, 20,
         "failed to write config file [" + underPlainFile + "], error [20]"},
        {"agent writer, file that does not load", false, broken.c_str(), cfg_, 13,
         "config file [" + cfg_ + "] cannot be loaded, not overwritten"},
        {"command-line writer, path below a plain file", true, nullptr, underPlainFile, 20,
         "failed to write config file [" + underPlainFile + "], error [20]"},
        {"command-line writer, file that does not load", true, broken.c_str(), cfg_, 13,
         "config file [" + cfg_ + "] cannot be loaded, not overwritten"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::ClearLog();
        boost::filesystem::remove(cfg_);
        if (c.content != nullptr) zvtest::WriteFile(c.path, c.content);
        CProvisionAgent agent = Agent({{"deviceID", "d"}}, false);
        int saved = 0, failed = 0;
        agent.SetConfigSaveHooks([&] { ++saved; }, [&] { ++failed; });
        EXPECT_EQ(c.cli ? agent.WriteCLIConfig(c.path) : agent.WriteAgentConfig(c.path), c.code);
        EXPECT_TRUE(zvtest::AnyLogContains(c.logged));
        if (c.content != nullptr) {
            EXPECT_EQ(zvtest::ReadFile(c.path), c.content);
        }
        EXPECT_EQ(saved, 0);
        EXPECT_EQ(failed, c.cli ? 0 : 1);
    }

    // A proxy mode that is no 64-bit decimal throws before the template or
    // anything else reaches the disk.
    zvtest::WriteFile(cfg_ + ".template", "<configuration><a><b>1</b></a></configuration>");
    for (const char* mode : {"x1", "99999999999999999999", "1.5"}) {
        SCOPED_TRACE(mode);
        boost::filesystem::remove(cfg_);
        CProvisionAgent agent = Agent({{"proxy_access_type", mode}}, false);
        EXPECT_ANY_THROW(agent.WriteAgentConfig(cfg_));
        EXPECT_FALSE(boost::filesystem::exists(cfg_));
    }

    // A value no XML can carry is refused whole: the old file stays, also
    // when the policy template was already merged into it (or made it).
    const std::string before = "<configuration><a>1</a></configuration>";
    for (const bool existing : {true, false}) {
        for (const bool withTemplate : {false, true}) {
            SCOPED_TRACE(std::string(existing ? "existing" : "no") + " file, " +
                         (withTemplate ? "a" : "no") + " template");
            boost::filesystem::remove(cfg_);
            boost::filesystem::remove(cfg_ + ".template");
            if (existing) zvtest::WriteFile(cfg_, before);
            if (withTemplate) {
                zvtest::WriteFile(cfg_ + ".template",
                                  "<configuration><b><c>2</c></b></configuration>");
            }
            CProvisionAgent agent = Agent({{"deviceID", std::string("a\0b", 3)}}, false);
            int failed = 0;
            agent.SetConfigSaveHooks([] {}, [&] { ++failed; });
            EXPECT_EQ(agent.WriteAgentConfig(cfg_), 22u);
            EXPECT_EQ(failed, 1);
            if (existing) {
                EXPECT_EQ(zvtest::ReadFile(cfg_), before);
            } else {
                EXPECT_FALSE(boost::filesystem::exists(cfg_));
            }
        }
    }
    boost::filesystem::remove(cfg_ + ".template");

    // A save that works runs the saved hook only.
    CProvisionAgent agent = Agent({{"deviceID", "d"}}, false);
    int saved = 0, failed = 0;
    agent.SetConfigSaveHooks([&] { ++saved; }, [&] { ++failed; });
    EXPECT_EQ(agent.WriteAgentConfig(cfg_), 0u);
    EXPECT_EQ(saved, 1);
    EXPECT_EQ(failed, 0);
}

TEST_F(ProvisionAgentConfigTest, TheLoggedContentHidesTheSecrets) {
    zvtest::WriteFile(cfg_,
                      "<configuration><PluginDataSec><p1><token>plug-secret</token></p1>"
                      "</PluginDataSec><PluginData><open>visible-value</open></PluginData>"
                      "<Other><apiKey protection=\"Protect\">attr-secret</apiKey></Other>"
                      "</configuration>");
    CProvisionAgent agent = Agent({{"shared_secret_encrypted", "shared-secret-text"},
                                   {"proxy_access_type", "0"},
                                   {"proxy_password_encrypted", "proxy-password-text"}},
                                  false);
    ASSERT_EQ(agent.WriteAgentConfig(cfg_), 0u);
    const auto dumps = zvtest::LinesContaining("], content: ");
    ASSERT_EQ(dumps.size(), 1u);
    const std::string& dump = dumps[0].text;
    EXPECT_NE(dump.find("<SharedSecret>*censored*</SharedSecret>"), std::string::npos) << dump;
    EXPECT_NE(dump.find("<password>*censored*</password>"), std::string::npos);
    EXPECT_NE(dump.find("<token>*censored*</token>"), std::string::npos);
    EXPECT_NE(dump.find("visible-value"), std::string::npos);
    for (const char* secret :
         {"shared-secret-text", "proxy-password-text", "plug-secret", "attr-secret"}) {
        EXPECT_FALSE(zvtest::AnyLogContains(secret, zvtest::Part::Full)) << secret;
        EXPECT_NE(zvtest::ReadFile(cfg_).find(secret), std::string::npos) << secret;
    }
}

TEST_F(ProvisionAgentConfigTest, BothWritersLeaveTheFileForItsOwnerOnly) {
    const mode_t previous = ::umask(0);
    for (const bool cli : {false, true}) {
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(std::string(cli ? "command-line" : "agent") + " writer, " +
                         (existing ? "a file readable by all" : "a new file"));
            boost::filesystem::remove(cfg_);
            if (existing) {
                zvtest::WriteFile(cfg_, "<configuration><a>1</a></configuration>");
                EXPECT_EQ(0, ::chmod(cfg_.c_str(), 0644));
            }
            CProvisionAgent agent = Agent({{"shared_secret_encrypted", "c2VjcmV0"}}, false);
            EXPECT_EQ(cli ? agent.WriteCLIConfig(cfg_) : agent.WriteAgentConfig(cfg_), 0u);
            struct stat info {};
            EXPECT_EQ(0, ::stat(cfg_.c_str(), &info));
            EXPECT_EQ(0600u, info.st_mode & 07777);
        }
    }
    ::umask(previous);
}

TEST_F(ProvisionAgentConfigTest, TheCommandLineWriterAddsOnlyTheAgentId) {
    const struct {
        const char* name;
        const char* content;  // null: no file
        std::vector<Expected> expected;
    } cases[] = {
        {"new file", nullptr, {{"version", "2.0"}, {"executer.agentID", "dev-7"}}},
        {"existing file",
         "<configuration><executer><AGENTID>old</AGENTID><x>1</x></executer></configuration>",
         {{"executer.AGENTID", "dev-7"},
          {"executer.x", "1"},
          {"executer.deviceID", kAbsent},
          {"version", "2.0"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::filesystem::remove(cfg_);
        if (c.content != nullptr) zvtest::WriteFile(cfg_, c.content);
        EXPECT_EQ(Agent({{"deviceID", "dev-7"}}, true).WriteCLIConfig(cfg_), 0u);
        ExpectValues(cfg_, c.expected);
    }
}

}  // namespace
