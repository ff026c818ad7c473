#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <string>
#include <vector>

#include "Agent.PluginManager.lib/manager/agentpluginmanager.h"
#include "Agent.PluginManager.lib/tests/install_request_support.h"
#include "core/host/BootTime.h"
#include "core/process/MachineControl.h"
#include "evaluation_host_facts.h"

namespace {

using ywInstallTest::InstallFolders;
using ywPluginManager::agentpluginmanager;
using ywPluginManager::MessageTransaction;

// Counts restart requests instead of restarting; the table in force before
// comes back at the end.
int g_operationsReboots = 0;

class ManagerOperations : public ::testing::Test {
protected:
    ManagerOperations()
        : m_previous(
              ywCore::SetMachineControl(ywCore::MachineControlTable{[] {},
                                                                    [](int) {
                                                                        ++g_operationsReboots;
                                                                        return 0;
                                                                    }})) {
        g_operationsReboots = 0;
    }
    ~ManagerOperations() override { ywCore::SetMachineControl(m_previous); }

    // Rules are judged against a made-up host.
    ywPluginManagerTest::EvaluationHost host;
    agentpluginmanager manager;

private:
    ywCore::MachineControlTable m_previous;
};

TEST_F(ManagerOperations, AnUninstallationStopsRemovesCompletesAndDoesNotPingWhatItRemoved) {
    InstallFolders folders;
    folders.Installed("a", "1.0");
    folders.Installed("b", "1.0", R"(,"dependencies":[{"id":"a"}])");
    boost::filesystem::create_directories(folders.plugins + "/a");
    boost::filesystem::create_directories(folders.plugins + "/b");
    MessageTransaction transaction = folders.Transaction({});
    transaction.requestJson = R"({"plugins":[{"id":"a"},{"id":"b"}]})";

    const auto result = manager.uninstallplugins(transaction);

    ASSERT_TRUE(result.succeeded);
    EXPECT_FALSE(transaction.responded);
    EXPECT_EQ(folders.listener.calls(),
              (std::vector<std::string>{"TerminatePlugin b m1", "TerminatePlugin a m1",
                                        "InstallationCompleteNotifyAgent m1",
                                        "UninstallComplete m1 m1 " + result.replyJson}));
    EXPECT_NE(result.replyJson.find(R"("id":"a","uninstallResult":"success")"), std::string::npos)
        << result.replyJson;
    EXPECT_NE(result.replyJson.find(R"("id":"b","uninstallResult":"success")"), std::string::npos)
        << result.replyJson;
    EXPECT_FALSE(boost::filesystem::exists(folders.plugins + "/a.Agent.plugin"));
}

TEST_F(ManagerOperations, ARebootIsAnnouncedBeforeItIsJudgedAndABadRequestAnnouncesNothing) {
    // To the second: 2024-03-05T14:07:09.
    const std::string beforeBoot = boost::posix_time::to_iso_extended_string(
                                       ywCore::GetBootTime() - boost::posix_time::minutes(1))
                                       .substr(0, 19);
    {
        InstallFolders folders;
        MessageTransaction transaction = folders.Transaction({});
        transaction.requestJson =
            R"({"rebootRequestTimestampUtc":")" + beforeBoot + R"(","forceReboot":false})";
        const auto result = manager.reboot(transaction);
        EXPECT_TRUE(result.succeeded);
        EXPECT_EQ(folders.listener.calls(), std::vector<std::string>{"RebootRequested m1"});
        EXPECT_NE(result.replyJson.find("A reboot is not required."), std::string::npos)
            << result.replyJson;
        EXPECT_FALSE(transaction.responded);
    }
    for (const std::string& request :
         {std::string(R"({"forceReboot":true})"),
          R"({"rebootRequestTimestampUtc":")" + beforeBoot + R"(Z","forceReboot":true})"}) {
        SCOPED_TRACE(request);
        InstallFolders folders;
        MessageTransaction transaction = folders.Transaction({});
        transaction.requestJson = request;
        EXPECT_ANY_THROW(manager.reboot(transaction));
        EXPECT_TRUE(folders.listener.calls().empty());
    }
    EXPECT_EQ(g_operationsReboots, 0);
}

}  // namespace
