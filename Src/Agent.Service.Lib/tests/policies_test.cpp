// Policies applied to the agent configuration and to a plug-in's, the two
// protections that decide what they may change, and the policy-template
// list with its write-back.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "Agent.Service.Lib/base/CertificateAdapters.h"
#include "Agent.Service.Lib/provisioning/AgentProvisioner.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "Agent.Service.Lib/state/TaskExecuterConfigProtection.h"
#include "AsyncRpcCommon/data/FileData.h"
#include "Provision.Client.Lib/cmdline/CmdLineProvisioner.h"
#include "agent_test_support.h"
#include "core/errors/exceptions.h"
#include "core/host/directories.h"
#include "held_connect_dialog.h"
#include "log_capture.h"

namespace {

// A plug-in connected to the synchronous server queue processor, whose
// queues a policy's limits reach.
constexpr const char* kPolicyPluginDevice = "plugin-1.YWP";

// How often the synchronous server queue processor applied the limits
// again: it logs one line per connected device, and of the two processors
// only it holds the plug-in.
std::size_t SyncQueueResets() {
    return zvtest::LinesContaining("deviceID [" + std::string(kPolicyPluginDevice) +
                                   "], bandwidth In [")
        .size();
}

using ywAsyncRpcCommon::IConfigProtection;
using P = IConfigProtection;

std::string ConfigPath() {
    return zv::directories::GetProgramPath() + ".cfg";
}

std::string Policy(const std::string& sections) {
    return "<?xml version=\"1.0\"?>\n<configuration><version>2.0</version>" + sections +
           "</configuration>\n";
}

TEST(ConfigProtections, AnswerByTheirTablesWithNamesInAnyCase) {
    const TaskExecuterConfigProtection::ConfigProtection_t outside;
    const TaskExecuterConfigProtection::PolicyProtection_t own(false);
    const TaskExecuterConfigProtection::PolicyProtection_t ownWithList(true);
    const ProvisionClientLib::ConfigTemplateProtection_t templ;
    // Sections: outside, own, own with the list flag, template.
    const struct {
        const char* section;
        P::ConfigSectionProtection_t outside, own, ownWithList, templ;
    } sections[] = {
        {"target", P::Replace, P::Replace, P::Replace, P::Protect},
        {"TARGET", P::Replace, P::Replace, P::Replace, P::Protect},
        {"targets", P::Merge, P::Merge, P::Merge, P::Merge},
        {"target ", P::Merge, P::Merge, P::Merge, P::Merge},
        {"Certificate", P::Protect, P::Merge, P::Merge, P::Protect},
        {"admintemplate", P::Protect, P::Protect, P::Replace, P::Protect},
        {"executer", P::Merge, P::Merge, P::Merge, P::Merge},
        {"httpproxy", P::Merge, P::Merge, P::Merge, P::Merge},
    };
    for (const auto& c : sections) {
        EXPECT_EQ(c.outside, outside.GetSectionProtection(c.section)) << c.section;
        EXPECT_EQ(c.own, own.GetSectionProtection(c.section)) << c.section;
        EXPECT_EQ(c.ownWithList, ownWithList.GetSectionProtection(c.section)) << c.section;
        EXPECT_EQ(c.templ, templ.GetSectionProtection(c.section)) << c.section;
    }
    const struct {
        const char* section;
        const char* node;
        P::ConfigSectionProtection_t outside, own, templ;
    } nodes[] = {
        {"Executer", "DEVICEID", P::Protect, P::Merge, P::Protect},
        {"executer", "deviceIDs", P::Merge, P::Merge, P::Merge},
        {"executer", "ExecutionMode", P::Merge, P::Merge, P::Merge},
        {"certificate", "sharedsecret", P::ReplaceSecure, P::ReplaceSecure, P::Protect},
        {"HTTPPROXY", "Password", P::ReplaceSecure, P::ReplaceSecure, P::Protect},
        {"httpproxy", "username", P::Merge, P::Merge, P::Merge},
        {"PluginDataSec", "anything", P::ReplaceSecure, P::ReplaceSecure, P::Protect},
        {"PluginData", "anything", P::Merge, P::Merge, P::Merge},
        {"target", "deviceID", P::Merge, P::Merge, P::Merge},
    };
    for (const auto& c : nodes) {
        const std::string label = std::string(c.section) + "/" + c.node;
        EXPECT_EQ(c.outside, outside.GetNodeProtection(c.section, c.node)) << label;
        EXPECT_EQ(c.own, own.GetNodeProtection(c.section, c.node)) << label;
        EXPECT_EQ(c.own, ownWithList.GetNodeProtection(c.section, c.node)) << label;
        EXPECT_EQ(c.templ, templ.GetNodeProtection(c.section, c.node)) << label;
    }
    // The job engine's key belongs to the job engine whatever the file says.
    const struct {
        const char* section;
        const char* node;
        const char* owner;
    } owners[] = {
        {"PluginDataSec", "EbtCoqxjr_8d1521g89k7m", "JobEngine"},
        {"plugindatasec", "EBTCOQXJR_8D1521G89K7M", "JobEngine"},
        {"PluginData", "EbtCoqxjr_8d1521g89k7m", ""},
        {"PluginDataSec", "EbtCoqxjr_8d1521g89k7", ""},
        {"PluginDataSec", "anything", ""},
    };
    for (const auto& c : owners) {
        const std::string label = std::string(c.section) + "/" + c.node;
        EXPECT_EQ(c.owner, outside.GetNodeOwner(c.section, c.node)) << label;
        EXPECT_EQ(c.owner, own.GetNodeOwner(c.section, c.node)) << label;
        EXPECT_EQ("", templ.GetNodeOwner(c.section, c.node)) << label;
    }
}

class AgentPolicyFile : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        InstallCertificateServices();
        TaskExecuter::destroy();
    }
    void TearDown() override {
        TaskExecuter::destroy();
        boost::system::error_code ec;
        boost::filesystem::remove(ConfigPath(), ec);
        FreshLogCaptureTest::TearDown();
    }
    zvtest::TempFolder m_folder{"zv-policy"};
};

const char kConfig[] =
    "<certificate><CertStore>cert</CertStore><CertSubject>CN=agent</CertSubject></certificate>"
    "<AdminTemplate><policy>first.xml</policy></AdminTemplate>"
    "<target><host>old.example</host><port>443</port></target>";

TEST_F(AgentPolicyFile, OutsidePolicyReplacesTargetsAndKeepsIdentityAndCertificate) {
    agenttest::WriteAgentConfig(agenttest::Executer("<deviceID>dev-1</deviceID>") + kConfig);
    TaskExecuter& te = *TaskExecuter::instance();
    te.GetSyncServerQueueProcessor().AddCache(kPolicyPluginDevice);
    ASSERT_TRUE(te.ProcessConfig());
    te.GetAsyncClientQueueProcessor().AddCache("peer.ZUR");
    const std::string policy = m_folder.str("policy.xml");
    zvtest::WriteFile(
        policy,
        Policy("<executer><deviceID>dev-2</deviceID><BandwidthOut_KBpS>7</BandwidthOut_KBpS>"
               "</executer>"
               "<certificate><CertSubject>CN=other</CertSubject></certificate>"
               "<AdminTemplate><policy>other.xml</policy></AdminTemplate>"
               "<target><host>new.example</host><port>8443</port></target>"
               "<httpproxy><password>proxy-clear</password></httpproxy>"
               "<PluginDataSec><k1>plugin-clear</k1></PluginDataSec>"));

    const auto result =
        te.ProcessPolicy(policy, TaskExecuterConfigProtection::ConfigProtection_t());
    EXPECT_TRUE(result.applied);
    EXPECT_EQ("", result.error);

    const std::string file = zvtest::ReadFile(ConfigPath());
    EXPECT_NE(std::string::npos, file.find("dev-1"));
    EXPECT_EQ(std::string::npos, file.find("dev-2"));
    EXPECT_NE(std::string::npos, file.find("CN=agent"));
    EXPECT_EQ(std::string::npos, file.find("CN=other"));
    EXPECT_NE(std::string::npos, file.find("first.xml"));
    EXPECT_EQ(std::string::npos, file.find("other.xml"));
    EXPECT_EQ(std::string::npos, file.find("old.example"));
    EXPECT_EQ(std::string::npos, file.find("proxy-clear"));
    EXPECT_EQ(std::string::npos, file.find("plugin-clear"));
    ywAsyncRpcCommon::CMapXml saved;
    ASSERT_TRUE(ywAsyncRpcCommon::ProcessConfigBase::LoadConfigFile(ConfigPath(), saved));
    EXPECT_EQ("proxy-clear", ywCore::securestring::FromBase64(
                                 saved.FindChild("configuration.httpproxy.password")->data())
                                 .decrypted()
                                 .str());
    EXPECT_EQ("plugin-clear", ywCore::securestring::FromBase64(
                                  saved.FindChild("configuration.PluginDataSec.k1")->data())
                                  .decrypted()
                                  .str());

    // The running agent has the new targets and limits at once.
    const auto targets = te.GetConnectionController().GetConnectionTargets();
    ASSERT_EQ(1u, targets.size());
    EXPECT_EQ("new.example", targets[0].host);
    EXPECT_EQ(7, te.BandwidthOut_KBpS());
    EXPECT_EQ(
        1u,
        zvtest::LinesContaining("deviceID [peer.ZUR], bandwidth In [0], bandwidth Out [7]").size());
    EXPECT_EQ(1u, SyncQueueResets());
}

TEST_F(AgentPolicyFile, UnusablePoliciesChangeNothingAndResetNoQueue) {
    agenttest::WriteAgentConfig(agenttest::Executer("<deviceID>dev-1</deviceID>") + kConfig);
    TaskExecuter& te = *TaskExecuter::instance();
    te.GetSyncServerQueueProcessor().AddCache(kPolicyPluginDevice);
    ASSERT_TRUE(te.ProcessConfig());
    te.GetAsyncClientQueueProcessor().AddCache("peer.ZUR");
    const std::string before = zvtest::ReadFile(ConfigPath());
    const std::string corrupt = m_folder.str("corrupt.xml");
    zvtest::WriteFile(corrupt, "<configuration><executer>");

    const auto fromFile =
        te.ProcessPolicy(corrupt, TaskExecuterConfigProtection::ConfigProtection_t());
    EXPECT_FALSE(fromFile.applied);
    EXPECT_NE("", fromFile.error);
    const auto missing = te.ProcessPolicy(m_folder.str("missing.xml"),
                                          TaskExecuterConfigProtection::ConfigProtection_t());
    EXPECT_FALSE(missing.applied);
    EXPECT_NE("", missing.error);

    EXPECT_EQ(before, zvtest::ReadFile(ConfigPath()));
    EXPECT_FALSE(zvtest::AnyLogContains("], bandwidth In ["));
    EXPECT_EQ(0u, SyncQueueResets());
}

TEST_F(AgentPolicyFile, DocumentPolicyLogsItsFailureAndAppliesWhenItCan) {
    TaskExecuter& te = *TaskExecuter::instance();
    te.GetSyncServerQueueProcessor().AddCache(kPolicyPluginDevice);
    // No configuration file: the merge has nothing to load.
    boost::system::error_code ec;
    boost::filesystem::remove(ConfigPath(), ec);
    auto policy =
        agenttest::Document(agenttest::Executer("<BandwidthIn_KBpS>3</BandwidthIn_KBpS>"));
    const auto failed =
        te.ProcessPolicy(policy, TaskExecuterConfigProtection::ConfigProtection_t());
    EXPECT_FALSE(failed.applied);
    EXPECT_EQ(
        1u,
        zvtest::LinesContaining(" - Failed to update config file; applied [0], error: ").size());
    EXPECT_EQ(0u, SyncQueueResets());

    agenttest::WriteAgentConfig(agenttest::Executer(""));
    const auto applied =
        te.ProcessPolicy(policy, TaskExecuterConfigProtection::ConfigProtection_t());
    EXPECT_TRUE(applied.applied);
    EXPECT_EQ("", applied.error);
    EXPECT_EQ(3, te.BandwidthIn_KBpS());
    EXPECT_EQ(1u, SyncQueueResets());
}

TEST_F(AgentPolicyFile, PluginPolicyChangesOnlyThePluginConfiguration) {
    agenttest::WriteAgentConfig(agenttest::Executer("<BandwidthIn_KBpS>1</BandwidthIn_KBpS>"));
    TaskExecuter& te = *TaskExecuter::instance();
    te.GetSyncServerQueueProcessor().AddCache(kPolicyPluginDevice);
    ASSERT_TRUE(te.ProcessConfig());
    auto plugins = agenttest::Document("<locations><pluginsDir>" + m_folder.str("plugins") +
                                       "</pluginsDir></locations>");
    te.ProcessConfigXml(plugins);
    boost::filesystem::create_directories(m_folder.str("plugins"));
    zvtest::WriteFile(m_folder.str("plugins/alpha.Agent.plugin"),
                      "{\"id\":\"alpha\",\"processType\":\"exe\",\"path\":\"alpha\","
                      "\"fileName\":\"alpha\"}");
    ::chmod(m_folder.str("plugins/alpha.Agent.plugin").c_str(), 0644);
    ASSERT_EQ(1u, te.GetWorkerProcessManager().RefreshPluginsInfo());
    const std::string pluginConfig = te.PluginConfigFilename("alpha");
    EXPECT_EQ(m_folder.str("plugins/alpha/alpha.cfg"), pluginConfig);
    boost::filesystem::create_directories(m_folder.str("plugins/alpha"));
    zvtest::WriteFile(pluginConfig, Policy("<logging><Level>1</Level></logging>"));
    const std::string agentBefore = zvtest::ReadFile(ConfigPath());
    const std::string policy = m_folder.str("policy.xml");
    zvtest::WriteFile(policy,
                      Policy("<logging><Level>5</Level></logging>"
                             "<executer><BandwidthIn_KBpS>9</BandwidthIn_KBpS></executer>"));

    const auto result = te.ProcessWorkProcPolicy(policy, "alpha");
    EXPECT_TRUE(result.applied);
    const std::string plugin = zvtest::ReadFile(pluginConfig);
    EXPECT_NE(std::string::npos, plugin.find("<Level>5</Level>"));
    EXPECT_NE(std::string::npos, plugin.find("<BandwidthIn_KBpS>9</BandwidthIn_KBpS>"));
    EXPECT_EQ(agentBefore, zvtest::ReadFile(ConfigPath()));
    EXPECT_EQ(1, te.BandwidthIn_KBpS());
    EXPECT_EQ(0u, SyncQueueResets());

    try {
        te.ProcessWorkProcPolicy(policy, "beta");
        ADD_FAILURE() << "an unknown plug-in was accepted";
    } catch (const ywException& e) {
        EXPECT_EQ(22u, e.GetErrorCode());
        const std::string text = e.what();
        const std::string tail = "] does not exist.";
        ASSERT_GE(text.size(), tail.size());
        EXPECT_EQ(tail, text.substr(text.size() - tail.size())) << text;
    }
}

TEST_F(AgentPolicyFile, PolicyListIsWrittenBackAsTheAdminTemplateSection) {
    agenttest::WriteAgentConfig(agenttest::Executer("") + kConfig);
    TaskExecuter& te = *TaskExecuter::instance();
    ASSERT_TRUE(te.ProcessConfig());
    EXPECT_EQ("first.xml", te.GetPolicy(0));
    EXPECT_EQ("", te.GetPolicy(3));

    te.SetPolicyCount(0);
    te.SetPolicy("x", 5);
    const auto list = te.GetPolicies();
    ASSERT_EQ(6u, list.size());
    EXPECT_EQ("x", list[5]);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ("", list[i]) << i;
    te.SetPolicyCount(2);
    te.SetPolicy("second.xml", 1);
    EXPECT_EQ(2u, te.PolicyCount());

    const auto tempFolder =
        boost::filesystem::path(ywAsyncRpcCommon::MakeTempFilePath("", 0)).parent_path();
    boost::filesystem::create_directories(tempFolder);
    const auto countFiles = [&] {
        return std::distance(boost::filesystem::directory_iterator(tempFolder),
                             boost::filesystem::directory_iterator());
    };
    const auto filesBefore = countFiles();
    const auto result = te.SavePoliciesConfig(true);
    EXPECT_TRUE(result.applied);
    EXPECT_EQ("", result.error);
    EXPECT_EQ(filesBefore, countFiles());

    const std::string file = zvtest::ReadFile(ConfigPath());
    EXPECT_EQ(std::string::npos, file.find("first.xml"));
    EXPECT_NE(std::string::npos, file.find("second.xml"));
    EXPECT_NE(std::string::npos, file.find("old.example"));
    const auto reread = te.GetPolicies();
    ASSERT_EQ(2u, reread.size());
    EXPECT_EQ("second.xml", reread[1]);
}

TEST_F(AgentPolicyFile, AgentProvisionerRepeatsByTheRuleEvenWithAConnectDialog) {
    AgentProvisioner provisioner(false);
    EXPECT_EQ(ConfigPath(), provisioner.GetConfigName());
    const struct {
        DWORD code, wait;
        double left;
        bool repeat;
    } cases[] = {
        {0, 258, 100.0, false}, {5, 258, 0.5, true}, {5, 258, 0.0005, false},
        {5, 0, 0.5, true},      {5, 3, 0.5, false},
    };
    for (bool dialog : {false, true}) {
        if (dialog) provisioner.SetConnectDialog(std::make_shared<zvtest::HeldConnectDialog>());
        for (const auto& c : cases) {
            EXPECT_EQ(c.repeat, provisioner.ShouldRepeatProvision(c.code, c.wait, c.left, nullptr))
                << c.code << "/" << c.wait << "/" << c.left << " dialog " << dialog;
        }
    }
}

TEST_F(AgentPolicyFile, AgentProvisionerReadsTheRunningAgentAndMergesIntoIt) {
    agenttest::WriteAgentConfig(agenttest::Executer("<deviceID>dev-1</deviceID>") + kConfig);
    AgentProvisioner provisioner(false);
    EXPECT_EQ("dev-1", provisioner.GetDeviceID());
    auto targets = provisioner.GetTargets();
    ASSERT_EQ(1u, targets.size());
    EXPECT_EQ("old.example", targets[0].host);

    const std::string before = zvtest::ReadFile(ConfigPath());
    const auto missing = provisioner.ApplyPolicy(
        m_folder.str("missing.xml"), ywAsyncRpcCommon::IProcessConfig::Overwrite,
        TaskExecuterConfigProtection::ConfigProtection_t());
    EXPECT_FALSE(missing.applied);
    EXPECT_EQ("File was not found.", missing.error);
    EXPECT_EQ(before, zvtest::ReadFile(ConfigPath()));

    // A new target reaches the running agent without a restart.
    const std::string policy = m_folder.str("policy.xml");
    zvtest::WriteFile(policy, Policy("<target><host>new.example</host></target>"
                                     "<executer><ClientPoll_ms>1234</ClientPoll_ms></executer>"));
    const auto result = provisioner.ApplyPolicy(policy, ywAsyncRpcCommon::IProcessConfig::Overwrite,
                                                TaskExecuterConfigProtection::ConfigProtection_t());
    EXPECT_TRUE(result.applied);
    EXPECT_EQ(1234, TaskExecuter::instance()->ClientPoll_ms());
    EXPECT_EQ(
        "new.example",
        TaskExecuter::instance()->GetConnectionController().GetConnectionTargets().at(0).host);
    targets = provisioner.GetTargets();
    ASSERT_EQ(1u, targets.size());
    EXPECT_EQ("new.example", targets[0].host);
}

}  // namespace
