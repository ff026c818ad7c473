// A reinstallation that the program was killed in, at any point between the
// renames that swap the old plug-in for the new one, leaves a plug-in that
// the next request finds whole: the old one, or the new one once its last
// step was taken. A seam stops the swap dead before a given step, leaving
// everything as a kill would.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <string>
#include <vector>

#include "Agent.PluginManager.lib/deployment/PluginDeploymentEngine.h"
#include "Agent.PluginManager.lib/manager/agentpluginmanager.h"
#include "Agent.PluginManager.lib/tests/install_request_support.h"
#include "evaluation_host_facts.h"
#include "install_signer.h"
#include "python_zip.h"

namespace {

namespace fs = boost::filesystem;
using ywInstallTest::InstallFolders;
using ywPluginManager::agentpluginmanager;
using ywPluginManager::MessageTransaction;
using ywPluginManager::PluginDeploymentEngine;

class ManagerReplacement : public ::testing::Test {
protected:
    ~ManagerReplacement() override { PluginDeploymentEngine::setReplacementStepHookForTests({}); }

    // The package of "demo" in that version, its archive staged: the
    // manifest and a program that names the version.
    std::string Stage(InstallFolders& folders, const std::string& version) {
        const std::string archive = folders.staging + "/demo.zip";
        zvtest::WritePythonZip(archive, {{"demo.Agent.plugin", Describe(version)},
                                         {"demo/run", "#!/bin/sh\n# " + version + "\n"}});
        std::string package = Describe(version);
        package.pop_back();
        return package + R"(,"packageHashType":"sha256","packageHash":")" +
               installtest::Sha256Hex(zvtest::ReadFile(archive)) +
               R"(","actionRules":[{"$type":"plugininstall","binary":"demo.zip",)"
               R"("action":"install"}]})";
    }
    static std::string Describe(const std::string& version) {
        return R"({"id":"demo","name":"demo","displayName":"Demo","version":")" + version +
               R"(","type":"plugin","processType":"exe","path":"demo"})";
    }
    // The version a detection request finds installed, "none" when it finds
    // neither; and the installed program must be of the same version.
    std::string Found(InstallFolders& folders) {
        std::string found = "none";
        for (const std::string version : {"1.0", "2.0"}) {
            MessageTransaction transaction = folders.Transaction({Describe(version)});
            const auto result = manager.detectplugins(transaction);
            if (result.replyJson.find(R"("installed")") != std::string::npos) found = version;
        }
        if (found != "none") {
            EXPECT_EQ(zvtest::ReadFile(folders.plugins + "/demo/run"),
                      "#!/bin/sh\n# " + found + "\n");
        }
        return found;
    }

    ywPluginManagerTest::EvaluationHost host;
    agentpluginmanager manager;
};

TEST_F(ManagerReplacement, AKillBetweenTheRenamesLeavesAWholePluginForTheNextRequest) {
    bool stopped = true;
    for (std::size_t stop = 0; stopped; ++stop) {
        SCOPED_TRACE("stopped before step " + std::to_string(stop));
        InstallFolders folders;
        MessageTransaction first = folders.Transaction({Stage(folders, "1.0")});
        ASSERT_TRUE(manager.installplugins(first).succeeded);
        ASSERT_EQ(Found(folders), "1.0");

        stopped = false;
        PluginDeploymentEngine::setReplacementStepHookForTests([&](std::size_t step) {
            stopped = stopped || step == stop;
            return !stopped;
        });
        MessageTransaction second = folders.Transaction({Stage(folders, "2.0")});
        manager.reinstallplugins(second);
        PluginDeploymentEngine::setReplacementStepHookForTests({});

        const std::string expected = stopped ? "1.0" : "2.0";
        EXPECT_EQ(Found(folders), expected);
        // The next request of another plug-in sweeps what the swap left.
        MessageTransaction other = folders.Transaction({folders.Package("other", "plugin", 0)});
        manager.installplugins(other);
        EXPECT_EQ(Found(folders), expected);
        for (fs::directory_iterator entry(folders.plugins), end; entry != end; ++entry) {
            EXPECT_NE(entry->path().filename().string().rfind(".install-", 0), 0u) << entry->path();
        }
        EXPECT_LT(stop, 10u) << "the swap never ends";
        if (stop >= 10) break;
    }
}

}  // namespace
