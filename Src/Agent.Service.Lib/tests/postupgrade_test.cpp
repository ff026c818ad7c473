// The connection-target filter of the first reading after an upgrade, and
// the pending CA update store that lives from the agent's start to its stop.
#include <gtest/gtest.h>
#include <syslog.h>

#include <boost/algorithm/string/predicate.hpp>

#include "Agent.Service.Lib/base/CertificateAdapters.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "AsyncRpcCommon/config/ConfigUtility.h"
#include "Provision.Client.Lib/base/ConnectionTargets.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "agent_test_support.h"
#include "core/host/directories.h"
#include "log_capture.h"
#include "system_log_recorder.h"

namespace {

ProvisionClientLib::ConnectionsList_t Targets(std::initializer_list<const char*> addresses) {
    ProvisionClientLib::ConnectionsList_t targets;
    for (const char* address : addresses) {
        ProvisionClientLib::ConnectionInfo_t target;
        target.IPAddress = address;
        targets.push_back(target);
    }
    return targets;
}

TEST(RemoveTeredoTargets, RemovesTeredoOnlyFromAMixedList) {
    const struct {
        std::initializer_list<const char*> before;
        std::vector<std::string> after;
    } cases[] = {
        {{"2001:0:4136:e378::1", "10.0.0.5"}, {"10.0.0.5"}},
        {{"10.0.0.6", "2001::1", "2001:0000:1::2", "10.0.0.7"}, {"10.0.0.6", "10.0.0.7"}},
        {{"2001:0:4136:e378::1"}, {"2001:0:4136:e378::1"}},
        {{"2001:0:1::1", "2001:00:2::2"}, {"2001:0:1::1", "2001:00:2::2"}},
        {{"2001:db8::1", "10.0.0.5"}, {"2001:db8::1", "10.0.0.5"}},
        {{"2001:00000:1::1", "10.0.0.5"}, {"2001:00000:1::1", "10.0.0.5"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        auto targets = Targets(c.before);
        RemoveTeredoTargets(targets);
        std::vector<std::string> after;
        for (const auto& target : targets) after.push_back(target.IPAddress);
        EXPECT_EQ(c.after, after) << (c.before.size() ? *c.before.begin() : "(empty)");
    }
}

TEST(PendingCAUpdateStore, LivesFromStartToStopUnderTheProgramDirectory) {
    zvtest::StartLogCapture(0x1F);
    InstallCertificateServices();
    zvtest::TempFolder logs;  // provisioning mode forces file logging
    ywCore::logger::instance()->set_base_filename(logs.str("agent").c_str());
    auto document =
        agenttest::Document(agenttest::Executer("<ExecutionMode>provision</ExecutionMode>"));
    TaskExecuter& te = *TaskExecuter::instance();
    te.ProcessConfigXml(document);
    EXPECT_EQ(nullptr, te.GetPendingCAUpdate());
    te.Start();
    const PendingCAUpdate_ptr_t store = te.GetPendingCAUpdate();
    ASSERT_NE(nullptr, store);
    EXPECT_EQ(boost::filesystem::path(zv::directories::GetProgramDirectory()) / "cert_update",
              store->GetUpdateRoot());
    EXPECT_EQ(0u, te.Stop(5000));
    EXPECT_EQ(nullptr, te.GetPendingCAUpdate());
    TaskExecuter::destroy();
}

TEST(RemoveTeredoTargets, MemberFormWorksInPlace) {
    auto targets = Targets({"2001:0:4136:e378::1", "10.0.0.5"});
    targets.RemoveTeredoTargets();
    ASSERT_EQ(1u, targets.size());
    EXPECT_EQ("10.0.0.5", targets[0].IPAddress);
}

class AgentPostUpgrade : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        InstallCertificateServices();
        TaskExecuter::destroy();
        ProvisionClientLib::ProvisionTaskExecuter::instance()->GetProvider().fips = false;
        RemoveFiles();
    }
    void TearDown() override {
        TaskExecuter::destroy();
        RemoveFiles();
        FreshLogCaptureTest::TearDown();
    }
    static std::string ConfigPath() { return zv::directories::GetProgramPath() + ".cfg"; }
    static void RemoveFiles() {
        boost::system::error_code ec;
        for (const std::string& file :
             {ConfigPath(), ConfigPath() + ".template", TaskExecuter::GetUpgradeFileName(),
              TaskExecuter::GetTemplate16PolicyName()}) {
            boost::filesystem::remove(file, ec);
        }
        const auto store =
            boost::filesystem::path(
                ywAsyncRpcCommon::ConfigUtility::SecureStringCertPath("x", "cert", true))
                .parent_path();
        for (boost::filesystem::directory_iterator it(store, ec), end; !ec && it != end;
             it.increment(ec)) {
            if (boost::algorithm::starts_with(it->path().filename().string(),
                                              "ZVI-Agent-SecureString-")) {
                boost::filesystem::remove(it->path(), ec);
            }
        }
    }
    static std::string Value(const std::string& path) {
        ywAsyncRpcCommon::CMapXml document;
        if (!ywAsyncRpcCommon::ProcessConfigBase::LoadConfigFile(ConfigPath(), document)) return "";
        const auto* node = document.FindChild("configuration." + path);
        return node ? node->data() : "";
    }
};

TEST_F(AgentPostUpgrade, FileNamesSitBesideTheProgram) {
    const std::string program = zv::directories::GetProgramPath();
    EXPECT_EQ(program + ".upgrade", TaskExecuter::GetUpgradeFileName());
    EXPECT_EQ(program + ".template.cfg", TaskExecuter::GetTemplate16PolicyName());
    EXPECT_EQ("/tmp/", TaskExecuter::GetTempFolder());
}

TEST_F(AgentPostUpgrade, MarkerAloneIsDeletedAndReportedOnceWithoutANewKey) {
    agenttest::WriteAgentConfig(agenttest::Executer(""));
    const std::string marker = TaskExecuter::GetUpgradeFileName();
    zvtest::WriteFile(marker, "");
    agenttest::SystemLogRecorder events;
    TaskExecuter& te = *TaskExecuter::instance();

    const std::string status = te.DoPostUpgrade();
    const std::string head =
        te.GetExecutionModeName() + " [" + TaskExecuter::GetAgentVersion() + "]";
    EXPECT_EQ(head + " Upgrade - deleting file [" + marker + "]", status);
    EXPECT_FALSE(boost::filesystem::exists(marker));
    const auto recorded = agenttest::SystemLogRecorder::Recorded();
    ASSERT_EQ(1u, recorded.size());
    EXPECT_EQ(LOG_INFO, recorded[0].priority & 7);
    EXPECT_NE(std::string::npos, recorded[0].text.find(status)) << recorded[0].text;
    EXPECT_EQ("", Value("certificate.SecureStringCertSubject"));
    EXPECT_FALSE(zvtest::AnyLogContains("attempting to generate certificate for securestring"));
    EXPECT_TRUE(te.IsPostUpgradeAddressFilter());
}

TEST_F(AgentPostUpgrade, WithoutFilesNothingIsReportedAndTheTemplateStillApplies) {
    agenttest::WriteAgentConfig(agenttest::Executer(""));
    zvtest::WriteFile(ConfigPath() + ".template",
                      "<?xml version=\"1.0\"?>\n<configuration><version>2.0</version><executer>"
                      "<ClientPoll_ms>4321</ClientPoll_ms><deviceID>from-template</deviceID>"
                      "</executer></configuration>\n");
    agenttest::SystemLogRecorder events;
    TaskExecuter& te = *TaskExecuter::instance();
    EXPECT_EQ("", te.DoPostUpgrade());
    EXPECT_TRUE(agenttest::SystemLogRecorder::Recorded().empty());
    EXPECT_FALSE(te.IsPostUpgradeAddressFilter());
    EXPECT_EQ("4321", Value("executer.ClientPoll_ms"));
    EXPECT_EQ("", Value("executer.deviceID"));
}

TEST_F(AgentPostUpgrade, UpgradeFromTheOldTemplateMakesANewKeyAndCleansTmp) {
    agenttest::WriteAgentConfig(agenttest::Executer(""));
    const std::string old = TaskExecuter::GetTemplate16PolicyName();
    zvtest::WriteFile(old, "<configuration/>");
    agenttest::SystemLogRecorder events;
    TaskExecuter& te = *TaskExecuter::instance();

    const std::string status = te.DoPostUpgrade();
    EXPECT_NE(std::string::npos,
              status.find(" Upgrade from v1.6 - deleting template file [" + old + "]"))
        << status;
    EXPECT_TRUE(
        boost::algorithm::ends_with(status, " Upgrade from v1.6 - upgrading securestring cert"))
        << status;
    EXPECT_FALSE(boost::filesystem::exists(old));
    const std::string subject = Value("certificate.SecureStringCertSubject");
    EXPECT_TRUE(boost::algorithm::starts_with(subject, "ZVI-Agent-SecureString-")) << subject;
    EXPECT_TRUE(boost::filesystem::exists(
        ywAsyncRpcCommon::ConfigUtility::SecureStringCertPath(subject, "cert", true)));
    EXPECT_EQ(1u, agenttest::SystemLogRecorder::Recorded().size());
    EXPECT_EQ(
        1u, zvtest::LinesContaining("Deleting Agent's working files prior to process start time [")
                .size());
    EXPECT_TRUE(zvtest::AnyLogContains("] in [/tmp/]"));
}

TEST_F(AgentPostUpgrade, FirstReadingAfterTheMarkerDropsTeredoTargetsOnlyOnce) {
    agenttest::WriteAgentConfig(
        agenttest::Executer("") +
        "<target><host>a</host><ipaddress>2001:0:4136:e378::1</ipaddress><host1>b</host1>"
        "<ipaddress1>10.0.0.5</ipaddress1></target>");
    zvtest::WriteFile(TaskExecuter::GetUpgradeFileName(), "");
    agenttest::SystemLogRecorder events;
    TaskExecuter& te = *TaskExecuter::instance();
    const auto addresses = [&] {
        std::vector<std::string> list;
        for (const auto& t : te.GetConnectionController().GetConnectionTargets()) {
            list.push_back(t.IPAddress);
        }
        std::sort(list.begin(), list.end());
        return list;
    };
    ASSERT_TRUE(te.ProcessConfig());
    EXPECT_EQ((std::vector<std::string>{"10.0.0.5"}), addresses());
    EXPECT_EQ(1u, zvtest::LinesContaining("Upgrade status: ").size());
    EXPECT_FALSE(te.IsPostUpgradeAddressFilter());
    ASSERT_TRUE(te.ProcessConfig());
    EXPECT_EQ((std::vector<std::string>{"10.0.0.5", "2001:0:4136:e378::1"}), addresses());
}

}  // namespace
