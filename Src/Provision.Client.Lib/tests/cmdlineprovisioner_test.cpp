// The command-line provisioner: its configuration file readers, the policy
// merge under the template protection and the repeat rule.
#include "Provision.Client.Lib/cmdline/CmdLineProvisioner.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <set>

#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "held_connect_dialog.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace {

using ProvisionClientLib::CmdLineProvisioner;

std::string Config(const std::string& sections) {
    return "<?xml version=\"1.0\"?>\n<configuration><version>2.0</version>" + sections +
           "</configuration>\n";
}

class CmdLineProvisionerTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        ProvisionClientLib::ProvisionTaskExecuter::instance()->GetProvider().fips = false;
    }
    zvtest::TempFolder m_folder{"zv-provisioner"};
};

TEST_F(CmdLineProvisionerTest, RepeatsOnlyAFailedAttemptThatTimedOutOrEndedWithTimeLeft) {
    CmdLineProvisioner provisioner(false);
    const struct {
        DWORD code, wait;
        double left;
        bool repeat;
    } cases[] = {
        {0, 0, 100.0, false},    {0, 258, 100.0, false}, {5, 258, 0.5, true},
        {5, 258, 0.0005, false}, {5, 258, 0.001, false}, {5, 0, 0.5, true},
        {5, 1, 0.5, false},      {5, 2, 0.5, false},     {5, 0xFFFFFFFF, 0.5, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.repeat, provisioner.ShouldRepeatProvisionImpl(c.code, c.wait, c.left, nullptr))
            << c.code << "/" << c.wait << "/" << c.left;
        EXPECT_EQ(c.repeat, provisioner.ShouldRepeatProvision(c.code, c.wait, c.left, nullptr));
    }
    EXPECT_TRUE(zvtest::AnyLogContains(
        "provisionCode [0x5], waitRc [0x102], left seconds [0.5], returns [1]"));
    // With a connect dialog the user decides: never repeated by the rule.
    provisioner.SetConnectDialog(std::make_shared<zvtest::HeldConnectDialog>());
    EXPECT_FALSE(provisioner.ShouldRepeatProvision(5, 258, 0.5, nullptr));
    EXPECT_TRUE(zvtest::AnyLogContains("ConnectDialog was provided."));
}

// The provider is set up in the mode its configuration file gives, so that
// a process with FIPS off never tries FIPS first; without the key the mode
// it had stays.
TEST_F(CmdLineProvisionerTest, SetsTheProviderUpInTheModeOfItsConfigurationFile) {
    const struct {
        const char* executer;
        bool before;
        bool after;
    } cases[] = {
        {"<FipsMode>false</FipsMode>", true, false},
        {"<FipsMode>NO</FipsMode>", true, false},
        {"<FipsMode>true</FipsMode>", false, true},
        {"<FipsMode>maybe</FipsMode>", false, false},
        {"", false, false},
    };
    auto& provider = ProvisionClientLib::ProvisionTaskExecuter::instance()->GetProvider();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executer);
        const std::string file = m_folder.str("agent.cfg");
        zvtest::WriteFile(file, Config(std::string("<executer>") + c.executer + "</executer>"));
        provider.fips = c.before;
        zvtest::ClearLog();
        { CmdLineProvisioner provisioner(file, false); }
        EXPECT_EQ(provider.fips, c.after);
        if (!c.after) {
            EXPECT_FALSE(zvtest::AnyLogContains("OSSL_LIB_CTX_load_config failed"));
            EXPECT_FALSE(zvtest::AnyLogContains("OpenSSL provider is not initialized"));
        }
        provider.fips = false;
    }
}

TEST_F(CmdLineProvisionerTest, ReadsDeviceIdTargetsAndExecuterFromItsFileOnly) {
    const std::string file = m_folder.str("agent.cfg");
    zvtest::WriteFile(file, Config("<executer><deviceID>dev-7</deviceID><HttpServerPort>1</"
                                   "HttpServerPort></executer>"
                                   "<target><host>a.example</host><host1>b.example</host1>"
                                   "<priority1>5</priority1></target>"));
    CmdLineProvisioner provisioner(file, false);
    EXPECT_EQ(file, provisioner.GetConfigName());
    EXPECT_EQ(file + ".template", provisioner.GetConfigTemplateName());
    EXPECT_EQ("dev-7", provisioner.GetDeviceID());
    EXPECT_EQ("1", provisioner.GetExecuterConfig()["HttpServerPort"]);
    const auto targets = provisioner.GetTargets();
    ASSERT_EQ(2u, targets.size());
    EXPECT_EQ((std::set<std::string>{"a.example", "b.example"}),
              (std::set<std::string>{targets[0].host, targets[1].host}));
    EXPECT_TRUE(zvtest::AnyLogContains("Targets [2]"));

    // No file name, a missing file, a file without the section: all empty.
    CmdLineProvisioner unnamed(false);
    EXPECT_EQ("", unnamed.GetConfigName());
    EXPECT_EQ("", unnamed.GetDeviceID());
    EXPECT_TRUE(unnamed.GetTargets().empty());
    EXPECT_TRUE(unnamed.GetExecuterConfig().empty());
    CmdLineProvisioner missing(m_folder.str("missing.cfg"), false);
    EXPECT_EQ("", missing.GetDeviceID());
    EXPECT_TRUE(missing.GetTargets().empty());
    EXPECT_TRUE(zvtest::AnyLogContains("failed to load config file [" +
                                       m_folder.str("missing.cfg") + "], section [executer]"));
    zvtest::WriteFile(m_folder.str("bare.cfg"), Config(""));
    CmdLineProvisioner bare(m_folder.str("bare.cfg"), false);
    EXPECT_EQ("", bare.GetDeviceID());
    EXPECT_TRUE(bare.GetExecuterConfig().empty());
}

TEST_F(CmdLineProvisionerTest, TemplatePolicyKeepsIdentityTargetsAndSecrets) {
    const std::string file = m_folder.str("agent.cfg");
    const std::string policy = m_folder.str("agent.cfg.template");
    CmdLineProvisioner provisioner(file, false);
    const ProvisionClientLib::ConfigTemplateProtection_t protection;

    // A missing policy file creates nothing.
    auto result =
        provisioner.ApplyPolicy(policy, ywAsyncRpcCommon::IProcessConfig::Overwrite, protection);
    EXPECT_FALSE(result.applied);
    EXPECT_EQ("File was not found.", result.error);
    EXPECT_FALSE(boost::filesystem::exists(file));
    // An absent template is the usual case: told at info, not as a warning.
    const auto told = zvtest::LinesContaining("file [" + policy +
                                              "], policy applied [0], error: File was not found.");
    ASSERT_EQ(1u, told.size());
    EXPECT_EQ(static_cast<std::uint64_t>(ywCore::logger::info), told[0].level);

    zvtest::WriteFile(policy, Config("<executer><deviceID>from-template</deviceID><Level>3</Level>"
                                     "</executer><target><host>t.example</host></target>"
                                     "<certificate><SharedSecret>s</SharedSecret></certificate>"
                                     "<PluginDataSec><k>v</k></PluginDataSec>"));
    // A missing configuration is created empty first, then merged.
    result =
        provisioner.ApplyPolicy(policy, ywAsyncRpcCommon::IProcessConfig::Overwrite, protection);
    EXPECT_TRUE(result.applied);
    EXPECT_EQ("", result.error);
    const std::string merged = zvtest::ReadFile(file);
    EXPECT_NE(std::string::npos, merged.find("<Level>3</Level>"));
    for (const char* kept : {"from-template", "t.example", "SharedSecret", "PluginDataSec"}) {
        EXPECT_EQ(std::string::npos, merged.find(kept)) << kept;
    }
}

}  // namespace
