#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Agent.PluginManager.lib/manager/agentpluginmanager.h"
#include "Agent.PluginManager.lib/tests/install_request_support.h"
#include "evaluation_host_facts.h"
#include "install_signer.h"
#include "log_capture.h"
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

// A small tmpfs mounted over a folder for as long as the object lives; only
// root can mount one, so Mounted() tells whether the test can go on.
class SmallFileSystem {
public:
    SmallFileSystem(const std::string& folder, const std::string& size) : m_folder(folder) {
        if (::geteuid() != 0) return;
        const std::string options = "size=" + size + ",mode=0755";
        if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
            m_mounted = true;
        } else {
            m_error = std::strerror(errno);
        }
    }
    ~SmallFileSystem() {
        if (m_mounted) ::umount2(m_folder.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool Mounted() const { return m_mounted; }
    const std::string& Error() const { return m_error; }

private:
    std::string m_folder;
    bool m_mounted = false;
    std::string m_error = "not root";
};

// The plug-ins folder on a file system that holds the private copy of the
// archive but not its content as well: the entry and the log name the full
// disk and the folder, not an empty or broken package.
TEST_F(ManagerArchiveInstall, AFullDiskDuringTheUnpackingIsReportedAsSuch) {
    InstallFolders folders;
    SmallFileSystem small(folders.plugins, "384k");
    if (!small.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << small.Error();
    const std::string archive = folders.staging + "/demo.zip";
    zvtest::WritePythonZip(
        archive, {{"demo.Agent.plugin", R"({"id":"demo","name":"demo","displayName":"Demo",)"
                                        R"("version":"1.0","type":"plugin","processType":"exe",)"
                                        R"("path":"demo"})"},
                  {"demo/demo", "#!/bin/sh\nexit 0\n"},
                  {"demo/data", std::string(256 * 1024, 'x')}});
    const std::string package =
        R"({"id":"demo","name":"demo","displayName":"Demo","version":"1.0","type":"plugin",)"
        R"("processType":"exe","path":"demo","packageHashType":"sha256","packageHash":")" +
        installtest::Sha256Hex(zvtest::ReadFile(archive)) +
        R"(","actionRules":[{"$type":"plugininstall","binary":"demo.zip","action":"install"}]})";
    MessageTransaction transaction = folders.Transaction({package});
    zvtest::StartLogCapture();

    const auto result = manager.installplugins(transaction);

    const std::string reply = result.replyJson;
    EXPECT_NE(reply.find(R"("installationResult":"failed")"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Installation of 'Demo' failed. No space left on device Code [0x1c]. "
                         "Writing into [" +
                         folders.plugins + "/.install-demo-"),
              std::string::npos)
        << reply;
    EXPECT_NE(reply.find("/content/demo] failed."), std::string::npos) << reply;
    EXPECT_EQ(reply.find("Invalid argument"), std::string::npos) << reply;
    const auto lines = zvtest::LinesContaining("unzip failed. Writing into [" + folders.plugins);
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(lines.front().text.find("/content/demo] failed: No space left on device"),
              std::string::npos)
        << lines.front().text;
    EXPECT_FALSE(zvtest::AnyLogContains("possible the package was empty"));
    EXPECT_FALSE(boost::filesystem::exists(folders.plugins + "/demo"));
}

}  // namespace
