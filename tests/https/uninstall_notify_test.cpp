// The uninstall notification against the loopback REST endpoint: one call
// per target address, the configurations that send nothing, the proxy
// credentials, and that a stalling server cannot hold the notification.
#include <stdlib.h>

#include <memory>
#include <string>

#include "Provision.Client.Lib/install/InstallHelper.h"
#include "agent_store.h"
#include "https_support.h"

namespace httpstest {
namespace {

using ProvisionClientLib::InstallHelper;

// The agent program in a folder of its own ("zviagent_path" names it), and
// the folder the caller passes for a configuration found nowhere else.
class UninstallNotifyTest : public HttpsTest {
protected:
    void SetUp() override {
        HttpsTest::SetUp();
        store = std::make_unique<AgentStore>();
        boost::filesystem::create_directories(AgentFolder());
        boost::filesystem::create_directories(OtherFolder());
        ::setenv("zviagent_path", (AgentFolder() + "/zviagent").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("zviagent_path");
        store.reset();
        HttpsTest::TearDown();
    }
    std::string AgentFolder() const { return folder.str("agent"); }
    std::string OtherFolder() const { return folder.str("other"); }

    static std::string Config(const std::string& sections) {
        return "<?xml version=\"1.0\"?>\n<configuration><version>2.0</version>" + sections +
               "</configuration>\n";
    }
    std::string Agent(const std::string& mode = "") const {
        return "<executer><deviceID>A1</deviceID>" +
               (mode.empty() ? std::string() : "<ExecutionMode>" + mode + "</ExecutionMode>") +
               "</executer>";
    }
    std::string Target() const {
        return "<target><host>localhost</host><IPAddress>127.0.0.1</IPAddress><port>" + Port() +
               "</port></target>";
    }
    void WriteConfig(const std::string& sections) {
        zvtest::WriteFile(AgentFolder() + "/zviagent.cfg", Config(sections));
    }
    std::size_t Requests() const { return endpoint->Snapshot().requests.size(); }

    std::unique_ptr<AgentStore> store;
};

TEST_F(UninstallNotifyTest, EveryTargetIsToldOnceByHostNameAndOnceByAddress) {
    StartEndpoint();
    WriteConfig(Agent("run") + Target());
    EXPECT_EQ(0, InstallHelper::NotifyAMSOnAgentUninstalled(OtherFolder()));
    EXPECT_EQ(2u, Requests());
    for (const char* address : {"localhost", "127.0.0.1"}) {
        EXPECT_TRUE(zvtest::AnyLogContains("called : for deviceId [A1], serverAddress [" +
                                           std::string(address) + "], portNumber [" + Port() +
                                           "], proxyUsername [], outMessage [], rc [0x0]"))
            << address;
    }
    EXPECT_FALSE(zvtest::AnyLogContains("config file is missing"));
}

TEST_F(UninstallNotifyTest, ConfigurationsThatSendNothing) {
    StartEndpoint();
    const struct {
        std::string name, sections;
        HRESULT result;
        std::string line;
    } cases[] = {
        {"provisioning mode", Agent("provision") + Target(), 0,
         "execution mode is [provision].Rejecting uninstall notification."},
        {"no device ID", Target(), -1,
         "wrong configuration or missing parameter : agentDeviceID []"},
        {"no target section", Agent(), -1, "serverAddress [], portNumber []."},
        {"two hosts, one port",
         Agent() + "<target><host>a</host><host1>b</host1><port>" + Port() + "</port></target>", -1,
         "serverAddress [a b], portNumber [" + Port() + "]."},
        {"no port", Agent() + "<target><host>a</host></target>", -1, "empty port array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::ClearLog();
        WriteConfig(c.sections);
        EXPECT_EQ(c.result, InstallHelper::NotifyAMSOnAgentUninstalled(OtherFolder()));
        EXPECT_TRUE(zvtest::AnyLogContains(c.line));
    }
    EXPECT_EQ(0u, Requests());

    // No configuration anywhere: both paths named, nothing sent.
    boost::filesystem::remove(AgentFolder() + "/zviagent.cfg");
    EXPECT_EQ(-1, InstallHelper::NotifyAMSOnAgentUninstalled(OtherFolder()));
    EXPECT_TRUE(zvtest::AnyLogContains("config file is missing or not found [" + AgentFolder() +
                                       "/zviagent.cfg], changing to [" + OtherFolder() +
                                       "/zviagent.cfg]"));
    EXPECT_TRUE(zvtest::AnyLogContains(
        "no uninstall notification will be send due to missing/wrong configuration [" +
        OtherFolder() + "/zviagent.cfg]"));
    EXPECT_EQ(0u, Requests());
}

TEST_F(UninstallNotifyTest, TheCallersFolderServesWhenTheAgentsHasNoConfiguration) {
    StartEndpoint();
    // The mode word is compared with its case: "Provision" is not
    // provisioning mode.
    zvtest::WriteFile(OtherFolder() + "/zviagent.cfg", Config(Agent("Provision") + Target()));
    EXPECT_EQ(0, InstallHelper::NotifyAMSOnAgentUninstalled(OtherFolder()));
    EXPECT_EQ(2u, Requests());
    EXPECT_TRUE(zvtest::AnyLogContains("changing to [" + OtherFolder() + "/zviagent.cfg]"));
}

TEST_F(UninstallNotifyTest, ProxyCredentialsGoWithTheCallsThatStillGoDirectly) {
    StartEndpoint();
    WriteConfig(Agent() + Target() +
                "<httpproxy><useproxy>YES</useproxy><username>proxy-user</username></httpproxy>");
    EXPECT_EQ(0, InstallHelper::NotifyAMSOnAgentUninstalled(OtherFolder()));
    EXPECT_EQ(2u, Requests());
    EXPECT_EQ(2u, zvtest::LinesContaining("proxyUsername [proxy-user]").size());
}

TEST_F(UninstallNotifyTest, AStallingServerHoldsTheNotificationOnlyUntilTheCallsGiveUp) {
    ProvisionClientLib::kHttpStepTimeoutMs = 300;
    StartEndpoint();
    endpoint->SetDefaultReply(RestReply::StalledAnswer());
    WriteConfig(Agent() + Target());
    // The works end with the calls' own deadline, so the wait ends with them.
    EXPECT_EQ(0, InstallHelper::NotifyAMSOnAgentUninstalled(OtherFolder()));
    EXPECT_EQ(2u, zvtest::LinesContaining("rc [0xffffffff]").size());
    EXPECT_TRUE(zvtest::AnyLogContains("NotifyAMSOnAgentUninstall, wait code ["));
}

}  // namespace
}  // namespace httpstest
