// The command-line provisioner's options and texts: the provisioning
// messages built from the arguments, the target given on the command line,
// paths relative to the program or the INI file, the password and
// configuration files, and the failure texts shown to the user.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <string>
#include <vector>

#include "AsyncRpcCommon/message/PropertyMap.h"
#include "Provision.Client.Lib/cmdline/CmdLineProvisioner.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "core/errors/exceptions.h"
#include "core/host/directories.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace {

namespace fs = boost::filesystem;
using ProvisionClientLib::CmdLineProvisioner;
using ProvisionClientLib::ConnectionInfo_t;
using ywAsyncRpcCommon::param_map_t;

ywCore::CommandLineArgs Args(const std::string& line) {
    ywCore::CommandLineArgs args;
    args.ParseCommandLine(line, false);
    return args;
}

param_map_t Messages(const std::string& line) {
    ywCore::CommandLineArgs args = Args(line);
    param_map_t messages;
    CmdLineProvisioner::SetupProvisionMessages(args, messages);
    return messages;
}

// The values of one message family: the key, then the key with 1, 2, ...
std::vector<std::string> Family(const param_map_t& messages, const std::string& key) {
    std::vector<std::string> values;
    for (std::size_t n = 0;; ++n) {
        const auto found = messages.find(n == 0 ? key : key + std::to_string(n));
        if (found == messages.end()) return values;
        values.push_back(found->second);
    }
}

class ProvisionerMessagesTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        ProvisionClientLib::ProvisionTaskExecuter::instance()->GetProvider().fips = false;
    }
    zvtest::TempFolder m_folder{"zv-provmsg"};
};

using Strings = std::vector<std::string>;

TEST_F(ProvisionerMessagesTest, TargetMessagesCombineEveryHostWithEveryAddress) {
    const param_map_t messages =
        Messages("target=a,b ipaddress=10.0.0.1,10.0.0.2 targetDeviceID=X port=443");
    EXPECT_EQ((Strings{"a", "a", "b", "b"}), Family(messages, "target_host"));
    EXPECT_EQ((Strings{"10.0.0.1", "10.0.0.2", "10.0.0.1", "10.0.0.2"}),
              Family(messages, "target_IP"));
    const struct {
        const char* key;
        const char* value;
    } same[] = {{"target_port", "443"},   {"target_protocol", "https"}, {"target_priority", "0"},
                {"target_deviceID", "X"}, {"target_status", "1"},       {"target_ServerID", ""}};
    for (const auto& family : same) {
        EXPECT_EQ(Strings(4, family.value), Family(messages, family.key)) << family.key;
    }

    const struct {
        const char* line;
        Strings hosts, addresses;
    } cases[] = {
        // Without addresses one combination per host, each with an empty one.
        {"target=a,b targetDeviceID=X", {"a", "b"}, {"", ""}},
        // A trailing comma is a last, empty host; a space after a comma stays.
        {"\"target=a, b,\" targetDeviceID=X", {"a", " b", ""}, {"", "", ""}},
        {"targetDeviceID=X", {"localhost"}, {""}},
    };
    for (const auto& c : cases) {
        const param_map_t m = Messages(c.line);
        EXPECT_EQ(c.hosts, Family(m, "target_host")) << c.line;
        EXPECT_EQ(c.addresses, Family(m, "target_IP")) << c.line;
    }
}

TEST_F(ProvisionerMessagesTest, ModeAndSecretEntriesAreWrittenWithOrWithoutATarget) {
    const param_map_t bare = Messages("target=a ipaddress=10.0.0.1");
    for (const auto& entry : bare) {
        EXPECT_FALSE(boost::algorithm::istarts_with(entry.first, "target_")) << entry.first;
    }
    EXPECT_EQ("true", bare.at("is_active"));
    EXPECT_EQ("17790", bare.at("server_http_port"));
    EXPECT_EQ("", bare.at("provision_id"));
    EXPECT_EQ("", bare.at("shared_secret_encrypted"));
    EXPECT_TRUE(zvtest::AnyLogContains("called"));

    const struct {
        const char* line;
        const char* active;
    } cases[] = {
        {"", "true"},
        {"-is_active", "true"},
        {"is_active=maybe", "true"},
        {"is_active=no", "false"},
        {"is_active=YES", "true"},
        {"is_active=0", "false"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.active, Messages(c.line).at("is_active")) << c.line;

    const param_map_t given =
        Messages("server_http_port=-12 provision_id=p-1 sharedSecret=s3 targetDeviceID=X");
    EXPECT_EQ("-12", given.at("server_http_port"));
    EXPECT_EQ("p-1", given.at("provision_id"));
    const std::string encrypted = given.at("shared_secret_encrypted");
    ASSERT_FALSE(encrypted.empty());
    EXPECT_EQ("s3", ywCore::securestring::FromBase64(encrypted).decrypted().str());
    for (const auto& entry : given) EXPECT_NE("s3", entry.second) << entry.first;
    EXPECT_EQ("17790", Messages("server_http_port=many").at("server_http_port"));
}

TEST_F(ProvisionerMessagesTest, SecretsGivenAsArgumentsNeverShowInDumps) {
    ywCore::CommandLineArgs args = Args(
        "pwd=a1 sharedSecret=a2 proxy_password=a3 password=a4 password_hex=a5 target=h "
        "targetDeviceID=X");
    for (const auto& entry : args.GetArguments()) {
        const std::string shown = ywCore::ShowableArgumentValue(entry);
        if (entry.first == "target" || entry.first == "targetdeviceid") {
            EXPECT_EQ(entry.second.value, shown);
        } else {
            EXPECT_EQ("*censored*", shown) << entry.first;
        }
    }
    param_map_t messages;
    CmdLineProvisioner::SetupProvisionMessages(args, messages);
    ywAsyncRpcCommon::CPropertyMap map;
    for (const auto& entry : messages) map.Set(entry.first, entry.second);
    map.Set("password", "a4");
    map.Set("password_hex", "a5");
    const std::string dump = ywAsyncRpcCommon::PropertyMapToString(
        map, "", ", ", ywAsyncRpcCommon::SecretPropertyFilter(map), 100);
    for (const char* secret : {"a4", "a5", messages.at("shared_secret_encrypted").c_str()}) {
        EXPECT_EQ(std::string::npos, dump.find(secret)) << secret << " in " << dump;
    }
    EXPECT_NE(std::string::npos, dump.find("*censored*"));
}

TEST_F(ProvisionerMessagesTest, CommandLineTargetOverlaysTheGivenOptions) {
    const struct {
        const char* line;
        const char* host;
        const char* protocol;
        const char* ip;
    } cases[] = {
        {"", "localhost", "https", "10.1.1.1"},
        {"target=srv protocol=http ipaddress=10.2.2.2", "srv", "http", "10.2.2.2"},
        {"\"target=  srv  \" \"protocol=\"", "srv", "", "10.1.1.1"},
    };
    for (const auto& c : cases) {
        ywCore::CommandLineArgs args = Args(c.line);
        ConnectionInfo_t target("", "10.1.1.1", "", "", "", "dev");
        target.protocol.clear();
        target.host.clear();
        CmdLineProvisioner::GetCommandLineTarget(args, target);
        EXPECT_EQ(c.host, target.host) << c.line;
        EXPECT_EQ(c.protocol, target.protocol) << c.line;
        EXPECT_EQ(c.ip, target.IPAddress) << c.line;
        EXPECT_EQ("dev", target.deviceID) << c.line;
        EXPECT_EQ("1", target.status) << c.line;
        EXPECT_EQ("", target.ServerID) << c.line;
    }
}

// A port that is no port is refused before anything connects.
TEST_F(ProvisionerMessagesTest, CommandLinePortMustBeANumberFrom1To65535) {
    for (const char* port : {"5821x", "0", "65536", "-1", "+80", "123456", "0x50"}) {
        ywCore::CommandLineArgs args = Args(std::string("\"port=") + port + "\"");
        ConnectionInfo_t target;
        try {
            CmdLineProvisioner::GetCommandLineTarget(args, target);
            ADD_FAILURE() << "accepted [" << port << "]";
        } catch (const w32_exception& e) {
            EXPECT_EQ(std::string("port [") + port + "] is not a number from 1 to 65535", e.what());
            EXPECT_EQ(22u, e.GetErrorCode()) << port;
        }
    }
    for (const char* port : {"1", "443", "65535", "017790"}) {
        ywCore::CommandLineArgs args = Args(std::string("port=") + port);
        ConnectionInfo_t target;
        CmdLineProvisioner::GetCommandLineTarget(args, target);
        EXPECT_EQ(port, target.port);
    }
    // Without a port the protocol's own stays.
    ywCore::CommandLineArgs args = Args("target=srv");
    ConnectionInfo_t target;
    CmdLineProvisioner::GetCommandLineTarget(args, target);
    EXPECT_EQ("srv", target.host);
}

TEST_F(ProvisionerMessagesTest, ConfigPathsResolveOnlyBareNames) {
    const std::string exe = zv::directories::GetProgramDirectory();
    const struct {
        const char* path;
        const char* base;
        const char* ini;
        std::string expected;
    } cases[] = {
        {"c.pem", "EXE", "/d/x.ini", (fs::path(exe) / "c.pem").string()},
        {"c.pem", "exe", "", (fs::path(exe) / "c.pem").string()},
        {"c.pem", "ini", "/d/x.ini", "/d/c.pem"},
        {"c.pem", "Cfg", "/d/x.ini", "/d/c.pem"},
        {"c.pem", "ini", "x.ini", "c.pem"},
        {"c.pem", "ini", "", "c.pem"},
        {"c.pem", "", "/d/x.ini", "c.pem"},
        {"c.pem", "other", "/d/x.ini", "c.pem"},
        {"sub/c.pem", "ini", "/d/x.ini", "sub/c.pem"},
        {"/abs/c.pem", "exe", "/d/x.ini", "/abs/c.pem"},
        {"", "exe", "/d/x.ini", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, CmdLineProvisioner::ResolveConfigPath(c.path, c.base, c.ini))
            << c.path << " / " << c.base << " / " << c.ini;
    }
    ywCore::CommandLineArgs args = Args("relative_path=ini ini=/d/x.ini");
    EXPECT_EQ("/d/c.pem", CmdLineProvisioner::GetRelativeConfigPath("c.pem", args));
}

TEST_F(ProvisionerMessagesTest, PasswordFileGivesItsFirstNonBlankLineTrimmed) {
    const struct {
        const char* content;
        bool found;
        const char* password;
    } cases[] = {
        {"\n   \n\t\n  pw  \nsecond\n", true, "pw"},
        {"pw2\r\n", true, "pw2"},
        {"  \n\n \t \n", false, "unchanged"},
        {"", false, "unchanged"},
    };
    const std::string file = m_folder.str("pwd.txt");
    for (const auto& c : cases) {
        zvtest::WriteFile(file, c.content);
        ywCore::CommandLineArgs args = Args("pwd_file=" + file);
        utf_string password = "unchanged";
        EXPECT_EQ(c.found, CmdLineProvisioner::ReadPasswordFile(args, password)) << c.content;
        EXPECT_EQ(c.password, password);
    }
    utf_string password;
    ywCore::CommandLineArgs none;
    EXPECT_FALSE(CmdLineProvisioner::ReadPasswordFile(none, password));
    ywCore::CommandLineArgs missing = Args("pwd_file=" + m_folder.str("missing.txt"));
    EXPECT_FALSE(CmdLineProvisioner::ReadPasswordFile(missing, password));
}

TEST_F(ProvisionerMessagesTest, ConfigFileArgumentReplacesTheConfigurationWhole) {
    const std::string target = m_folder.str("agent.cfg");
    const std::string source = m_folder.str("given.cfg");
    zvtest::WriteFile(target, "old");
    ::chmod(target.c_str(), 0644);
    zvtest::WriteFile(source, "new content");
    ::chmod(source.c_str(), 0644);
    ywCore::CommandLineArgs none;
    EXPECT_FALSE(CmdLineProvisioner::GetConfigFileArgument(none, target, "Caller"));
    EXPECT_EQ("old", zvtest::ReadFile(target));

    // A bare name relative to the INI file's folder.
    ywCore::CommandLineArgs args =
        Args("cfg_file=given.cfg relative_path=ini ini=" + m_folder.str("x.ini"));
    EXPECT_TRUE(CmdLineProvisioner::GetConfigFileArgument(args, target, "Caller"));
    EXPECT_EQ("new content", zvtest::ReadFile(target));
    // Neither the replaced file nor the source decides the mode: the
    // configuration is its owner's only.
    struct stat info {};
    ASSERT_EQ(0, ::stat(target.c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 07777);
    EXPECT_TRUE(zvtest::AnyLogContains(
        "Caller - Agent config file: source file [" + source + "], target file [" + target + "]",
        zvtest::Part::Full));

    // A missing source leaves the configuration as it was and nothing beside it.
    const std::string missing = m_folder.str("missing.cfg");
    try {
        CmdLineProvisioner::CopyConfigFile(missing, target, "Caller");
        ADD_FAILURE() << "no exception";
    } catch (const w32_exception& e) {
        EXPECT_EQ(2u, e.GetErrorCode());
        EXPECT_EQ(0u, std::string(e.what()).find("failed to copy from file [" + missing +
                                                 "] to file [" + target + "], error [0x2] : "))
            << e.what();
    }
    EXPECT_EQ("new content", zvtest::ReadFile(target));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_folder.str())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ((Strings{"agent.cfg", "given.cfg"}), names);
}

TEST_F(ProvisionerMessagesTest, ConnectionErrorTextsNameProtocolCodeAndSystemText) {
    ConnectionInfo_t https("h", "", "", "https", "", "");
    ConnectionInfo_t none = https;
    none.protocol.clear();
    EXPECT_EQ("", CmdLineProvisioner::FormatConnectionError(https, 0));
    EXPECT_EQ("Protocol [https] - Connection failed with error [0x5] : Input/output error",
              CmdLineProvisioner::FormatConnectionError(https, 5));
    EXPECT_EQ("Connection failed with error [0x5] : Input/output error",
              CmdLineProvisioner::FormatConnectionError(none, 5));
    EXPECT_EQ(
        "Connection failed with error [0x100000000] : Error Code: 0x100000000 "
        "(4294967296). Error Message: <unavailable>.",
        CmdLineProvisioner::FormatConnectionError(none, 0x100000000UL));
}

TEST_F(ProvisionerMessagesTest, ProvisionFailureTellsAFailedCallFromAServerRefusal) {
    auto* executer = ProvisionClientLib::ProvisionTaskExecuter::instance();
    const ConnectionInfo_t target("h", "", "", "https", "", "");
    const std::string refused =
        "Agent connected to Agent Management Service but provisioning has failed, error code "
        "[0xd] - Permission denied";
    executer->ResetProvision();
    EXPECT_EQ(refused, CmdLineProvisioner::FormatProvisionFailure(target, 13));
    executer->SignalProvisionEvent(13, {{"message", "m"}}, {});
    EXPECT_EQ(refused + " : m", CmdLineProvisioner::FormatProvisionFailure(target, 13));
    executer->ResetProvision();
    executer->SignalProvisionEvent(13, {{"message", ""}}, {});
    EXPECT_EQ(refused, CmdLineProvisioner::FormatProvisionFailure(target, 13));

    executer->ResetProvision();
    executer->OnRpcException("ping", 111, nullptr);
    EXPECT_EQ("Protocol [https] - Connection failed with error [0x6f] : Connection refused",
              CmdLineProvisioner::FormatProvisionFailure(target, 13));
    executer->ResetProvision();
}

class FakePasswordDialog : public ProvisionClientLib::ICertPasswordDialog {
public:
    utf_string GetPassword() const override { return m_password; }
    utf_string GetCertPassword(const OnOkFunc_t& onOk) override {
        ++calls;
        callbackGiven = static_cast<bool>(onOk);
        return m_password;
    }
    int calls = 0;
    bool callbackGiven = true;

private:
    utf_string m_password = "typed";
};

TEST_F(ProvisionerMessagesTest, DialogProxyAndErrorHelpers) {
    CmdLineProvisioner provisioner(false);
    EXPECT_EQ("", provisioner.GetCertPasswordFromDialog());
    auto dialog = std::make_shared<FakePasswordDialog>();
    provisioner.SetCertPasswordDialog(dialog);
    EXPECT_EQ("typed", provisioner.GetCertPasswordFromDialog());
    EXPECT_EQ(1, dialog->calls);
    EXPECT_FALSE(dialog->callbackGiven);

    param_map_t messages{{"proxy_username", "kept"}};
    provisioner.SetupProxyMessages(messages);
    EXPECT_EQ("2", messages.at("proxy_access_type"));
    EXPECT_EQ("", messages.at("proxy_uri"));
    EXPECT_EQ("kept", messages.at("proxy_username"));
    EXPECT_EQ(0u, messages.count("proxy_password_encrypted"));

    try {
        CmdLineProvisioner::ThrowProvisionError("Where", "it broke", 22);
        ADD_FAILURE() << "no exception";
    } catch (const w32_exception& e) {
        EXPECT_EQ(22u, e.GetErrorCode());
        EXPECT_STREQ("it broke", e.what());
    }
    EXPECT_TRUE(zvtest::AnyLogContains("Where - it broke", zvtest::Part::Full));

    const std::string file = m_folder.str("agent.cfg");
    CmdLineProvisioner named(file, false);
    param_map_t configured;
    ywCore::CommandLineArgs args = Args("targetDeviceID=X");
    named.ConfigProvisionMessages(args, configured);
    EXPECT_EQ(file, ProvisionClientLib::ProvisionTaskExecuter::instance()->GetConfigName());
    EXPECT_TRUE(zvtest::AnyLogContains("Agent config filename is set to [" + file + "]"));
    EXPECT_EQ("localhost", configured.at("target_host"));
    ProvisionClientLib::ProvisionTaskExecuter::instance()->SetConfigName("");
}

}  // namespace
