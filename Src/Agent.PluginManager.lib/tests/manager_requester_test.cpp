// The plug-in that carries out the package requests (the requester,
// "Discovery" here) is never stopped, replaced or removed by one: it could
// not report the outcome, and nothing the server sends could start it again.
// Every request still ends with its final result.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <string>
#include <vector>

#include "Agent.PluginManager.lib/manager/agentpluginmanager.h"
#include "Agent.PluginManager.lib/tests/install_request_support.h"
#include "evaluation_host_facts.h"
#include "install_signer.h"
#include "python_zip.h"

namespace {

using ywInstallTest::InstallFolders;
using ywPluginManager::agentpluginmanager;
using ywPluginManager::IAgentPluginManager;
using ywPluginManager::MessageTransaction;

constexpr char kRequester[] = "Discovery";

class ManagerRequester : public ::testing::Test {
protected:
    ManagerRequester() {
        folders.listener.requesterPluginId = kRequester;
        InstallRequester("");
    }

    void InstallRequester(const std::string& extra) {
        folders.Installed(kRequester, "1.0", extra);
        boost::filesystem::create_directories(folders.plugins + "/" + kRequester);
        zvtest::WriteFile(folders.plugins + "/" + kRequester + "/program", "requester");
    }
    // The requester's files are as installed.
    void ExpectRequesterKept() const {
        EXPECT_EQ(zvtest::ReadFile(folders.plugins + "/" + kRequester + "/program"), "requester");
        EXPECT_NE(zvtest::ReadFile(folders.plugins + "/" + kRequester + ".Agent.plugin")
                      .find(R"("version":"1.0")"),
                  std::string::npos);
    }
    bool Stopped(const std::string& id) const {
        const auto calls = folders.listener.calls();
        return std::find(calls.begin(), calls.end(), "TerminatePlugin " + id + " m1") !=
               calls.end();
    }

    // Rules are judged against a made-up host.
    ywPluginManagerTest::EvaluationHost host;
    agentpluginmanager manager;
    InstallFolders folders;
};

TEST_F(ManagerRequester, AnInstallationOfTheRequesterIsRefusedAndReported) {
    // A newer requester in a verified archive.
    const std::string archive = folders.staging + "/requester.zip";
    zvtest::WritePythonZip(
        archive,
        {{std::string(kRequester) + ".Agent.plugin",
          R"({"id":"Discovery","name":"Discovery","version":"2.0","type":"plugin","path":"Discovery"})"},
         {std::string(kRequester) + "/program", "replacement"}});
    const std::string package =
        R"({"id":"Discovery","name":"Discovery","displayName":"Discovery","version":"2.0",)"
        R"("type":"plugin","processType":"exe","path":"Discovery","packageHashType":"sha256",)"
        R"("packageHash":")" +
        installtest::Sha256Hex(zvtest::ReadFile(archive)) +
        R"(","actionRules":[{"$type":"plugininstall","binary":"requester.zip",)"
        R"("action":"install"}]})";
    using Operation = IAgentPluginManager::result_t (agentpluginmanager::*)(MessageTransaction&);
    const struct {
        const char* name;
        Operation operation;
    } operations[] = {
        {"installplugins", &agentpluginmanager::installplugins},
        {"reinstallplugins", &agentpluginmanager::reinstallplugins},
        {"upgradeplugin", &agentpluginmanager::upgradeplugin},
    };
    for (const auto& named : operations) {
        SCOPED_TRACE(named.name);
        MessageTransaction transaction = folders.Transaction({package});
        const std::size_t before = folders.listener.calls().size();

        const auto result = (manager.*named.operation)(transaction);

        ASSERT_TRUE(result.succeeded);
        const auto all = folders.listener.calls();
        const std::vector<std::string> calls(all.begin() + static_cast<long>(before), all.end());
        // Answered, the agent told, the outcome reported; nothing stopped,
        // and the refused requester not pinged.
        EXPECT_EQ(calls, (std::vector<std::string>{
                             "InstallationStarted m1 m1", "InstallationCompleteNotifyAgent m1",
                             "InstallationComplete m1 m1 " + result.replyJson}));
        EXPECT_NE(result.replyJson.find(
                      R"("installationResult":"failed","name":"Discovery",)"
                      R"("reason":"pluginInstallationFailed","resultDescription":"The plugin )"
                      R"([Discovery] carries out this request and cannot replace itself; )"
                      R"(nothing was installed.")"),
                  std::string::npos)
            << result.replyJson;
        ExpectRequesterKept();
    }
}

TEST_F(ManagerRequester, AnUninstallationLeavesTheRequesterAndWhatItNeeds) {
    folders.Installed("a", "1.0");
    boost::filesystem::create_directories(folders.plugins + "/a");
    InstallRequester(R"(,"dependencies":[{"id":"a"}])");
    MessageTransaction transaction = folders.Transaction({});
    transaction.requestJson = R"({"plugins":[{"id":"a"},{"id":"Discovery"}]})";

    const auto result = manager.uninstallplugins(transaction);

    ASSERT_TRUE(result.succeeded);
    EXPECT_EQ(folders.listener.calls(),
              (std::vector<std::string>{"InstallationCompleteNotifyAgent m1",
                                        "UninstallComplete m1 m1 " + result.replyJson}));
    EXPECT_EQ(result.replyJson,
              R"([{"id":"Discovery","resultDescription":"The plugin [Discovery] carries out )"
              R"(this request and cannot uninstall itself.","uninstallResult":"failed"},)"
              R"({"id":"a","uninstallResult":"failed"}])");
    ExpectRequesterKept();
    EXPECT_TRUE(boost::filesystem::exists(folders.plugins + "/a.Agent.plugin"));
    EXPECT_TRUE(boost::filesystem::exists(folders.plugins + "/a"));
}

TEST_F(ManagerRequester, APackageTheRequesterDependsOnIsInstalledWithoutStoppingIt) {
    folders.Installed("a", "1.0");
    InstallRequester(R"(,"dependencies":[{"id":"a"}])");
    MessageTransaction transaction = folders.Transaction({folders.Package("a", "plugin", 0)});

    const auto result = manager.reinstallplugins(transaction);

    ASSERT_TRUE(result.succeeded);
    EXPECT_TRUE(Stopped("a"));
    EXPECT_FALSE(Stopped(kRequester));
    EXPECT_NE(result.replyJson.find(R"("id":"a","installationResult":"success")"),
              std::string::npos)
        << result.replyJson;
}

}  // namespace
