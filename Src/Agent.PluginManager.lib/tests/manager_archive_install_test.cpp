#include <gtest/gtest.h>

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
using ywPluginManager::MessageTransaction;

// The plug-in "demo" as the server offers it: its archive staged in S,
// named by its digest.
std::string StageDemoArchive(InstallFolders& folders) {
    const std::string archive = folders.staging + "/demo.zip";
    zvtest::WritePythonZip(
        archive, {{"demo.Agent.plugin", R"({"id":"demo","name":"demo","displayName":"Demo",)"
                                        R"("version":"1.0","type":"plugin","processType":"exe",)"
                                        R"("path":"demo"})"},
                  {"demo/demo", "#!/bin/sh\nexit 0\n"}});
    return R"({"id":"demo","name":"demo","displayName":"Demo","version":"1.0","type":"plugin",)"
           R"("processType":"exe","path":"demo","packageHashType":"sha256","packageHash":")" +
           installtest::Sha256Hex(zvtest::ReadFile(archive)) +
           R"(","actionRules":[{"$type":"plugininstall","binary":"demo.zip","action":"install"}]})";
}

class ManagerArchiveInstall : public ::testing::Test {
protected:
    // Rules are judged against a made-up host.
    ywPluginManagerTest::EvaluationHost host;
    agentpluginmanager manager;
};

TEST_F(ManagerArchiveInstall, ThePluginIsInstalledPingedAndItsPingDecidesTheEntry) {
    struct Case {
        const char* name;
        const char* installedVersion;
        bool pingAnswer;
        std::string entry;
    };
    const std::string stamp = R"("timeOfAttempt":")";
    const std::vector<Case> cases = {
        {"new, ping answered", nullptr, true,
         R"({"id":"demo","installationResult":"success","name":"demo","reason":"success",)"
         R"("resultDescription":"The installation was successful.",)"},
        {"new, ping unanswered", nullptr, false,
         R"({"id":"demo","installationResult":"failed","name":"demo","reason":"pluginPingFailed",)"
         R"("resultDescription":"The plugin failed the ping test after installation.",)"},
        {"replacing an older version", "0.9", true,
         R"({"id":"demo","installationResult":"success","name":"demo","reason":"success",)"
         R"("resultDescription":"The installation was successful.",)"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        InstallFolders folders;
        folders.listener.pingAnswer = test.pingAnswer;
        if (test.installedVersion != nullptr) folders.Installed("demo", test.installedVersion);
        MessageTransaction transaction = folders.Transaction({StageDemoArchive(folders)});

        const auto result = manager.installplugins(transaction);

        ASSERT_TRUE(result.succeeded);
        EXPECT_TRUE(transaction.responded);
        std::vector<std::string> calls = {"InstallationStarted m1 m1"};
        if (test.installedVersion != nullptr) calls.push_back("TerminatePlugin demo m1");
        calls.insert(calls.end(), {"InstallationCompleteNotifyAgent m1", "PingPlugin demo m1",
                                   "InstallationComplete m1 m1 " + result.replyJson});
        EXPECT_EQ(folders.listener.calls(), calls);

        // One entry, its time of attempt the last key before the type and
        // the version; the ping step's mark is gone.
        const std::string reply = result.replyJson;
        EXPECT_EQ(reply.rfind("[" + test.entry + stamp, 0), 0u) << reply;
        EXPECT_NE(reply.find(R"(","type":"plugin","version":"1.0.0.0"}])"), std::string::npos)
            << reply;
        EXPECT_EQ(reply.find("pingStatus"), std::string::npos) << reply;
        EXPECT_TRUE(boost::filesystem::is_regular_file(folders.plugins + "/demo.Agent.plugin"));
        EXPECT_TRUE(boost::filesystem::is_directory(folders.plugins + "/demo"));
    }
}

}  // namespace
