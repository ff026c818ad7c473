#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Agent.PluginManager.lib/deployment/PluginDeploymentEngine.h"
#include "Agent.PluginManager.lib/tests/deployment_support.h"
#include "Agent.PluginManager.lib/tests/evaluation_host_facts.h"
#include "core/errors/exceptions.h"
#include "core/host/UniqueFd.h"
#include "core/text/rjson.h"
#include "log_capture.h"

namespace {

using namespace ywPluginManager;
using ywPluginManagerTest::ModeEntry;
using ywPluginManagerTest::ModeOf;
using ywPluginManagerTest::OwnerOf;
namespace fs = boost::filesystem;

const char* const kOnThisHost = R"("cpu":"any","osType":"linux","osDistro":"any")";

std::string PluginInstallRule(const std::string& binary) {
    return R"({"$type":"plugininstall","action":"install","binary":")" + binary + "\"}";
}

std::string ExecuteRule(const std::string& binary, const std::string& commandLine,
                        bool binaryRequired, const std::string& extra = "",
                        const std::string& rebootCodes = "3010") {
    return R"({"$type":"execute",)" + std::string(kOnThisHost) + R"(,"binary":")" + binary +
           R"(","commandline":")" + commandLine + R"(","successCodes":"0","rebootCodes":")" +
           rebootCodes + R"(","binaryRequired":)" + (binaryRequired ? "true" : "false") + extra +
           "}";
}

std::string FileOperationRule(const std::string& operation, const std::string& files) {
    return R"({"$type":"fileoperation",)" + std::string(kOnThisHost) + R"(,"operation":")" +
           operation + R"(","files":[)" + files + "]}";
}

// Every file and folder below the path, relative, with its mode.
std::map<std::string, int> TreeModes(const std::string& root) {
    std::map<std::string, int> modes;
    if (!fs::exists(root)) return modes;
    for (fs::recursive_directory_iterator entry(root), end; entry != end; ++entry) {
        modes[entry->path().lexically_relative(root).string()] = ModeOf(entry->path().string());
    }
    return modes;
}

class DeploymentEngine : public ::testing::Test {
protected:
    DeploymentEngine() { transaction.authenticatedChannel = true; }

    // Stages the archive under the name and returns its SHA-256.
    std::string stage(const std::string& name, const std::vector<ModeEntry>& entries) {
        zvtest::WritePythonModeZip(folders.staging(name), entries);
        return installtest::Sha256Hex(zvtest::ReadFile(folders.staging(name)));
    }
    std::vector<ModeEntry> demoVersion(const std::string& version, bool extraFile) const {
        std::vector<ModeEntry> entries = {
            {"demo.Agent.plugin", "{\"version\":\"" + version + "\"}", 0666},
            {"demo/run", "#!/bin/sh\n# " + version + "\n", 0775},
            {"demo/conf/data.txt", "data " + version, 0666},
        };
        if (extraFile) entries.push_back({"demo/old.txt", "old", 0644});
        return entries;
    }
    // A "demo" plug-in package verified by its digest.
    packageitem demo(const std::string& sha256, const std::string& hashType = "SHA256",
                     const std::string& runType = "privileged") const {
        return packageitem(zv::rjson::parse(
            R"({"id":"demo","name":"demo","displayName":"Demo","path":"demo","fileName":"run",)"
            R"("processType":"exe","runType":")" +
            runType + R"(","packageHashType":")" + hashType + R"(","packageHash":")" + sha256 +
            R"(","actionRules":[)" + PluginInstallRule("demo.zip") + "]}"));
    }
    packageitem prerequisite(const std::string& rules, const std::string& extra = "") const {
        return packageitem(zv::rjson::parse(
            R"({"id":"pre","name":"pre","displayName":"Pre","type":"prerequisite")" + extra +
            R"(,"actionRules":[)" + rules + "]}"));
    }
    PluginDeploymentEngine::InstallResult install(packageitem& package) {
        PluginDeploymentEngine::InstallResult result;
        PluginDeploymentEngine::installPackageItem(package, transaction, result, manifests);
        return result;
    }
    // Nothing but the installed plug-ins: no work folder left behind.
    std::vector<std::string> pluginsEntries() const {
        std::vector<std::string> names;
        for (fs::directory_iterator entry(folders.plugins()), end; entry != end; ++entry) {
            names.push_back(entry->path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    ywPluginManagerTest::EvaluationHost host;
    ywPluginManagerTest::DeploymentFolders folders;
    MessageTransaction transaction = folders.transaction("{}");
    PluginDeploymentEngine::manifestmap_t manifests;
};

TEST_F(DeploymentEngine, APluginIsInstalledWithSafeModesAndAReinstallLeavesNoOldFile) {
    packageitem first = demo(stage("demo.zip", demoVersion("1", true)));
    PluginDeploymentEngine::InstallResult result = install(first);
    EXPECT_EQ(first.installState, InstallState::actionsucceeded) << result.description;
    EXPECT_TRUE(result.pingRequired);
    EXPECT_EQ(TreeModes(folders.plugins()),
              (std::map<std::string, int>{{"demo", 0755},
                                          {"demo.Agent.plugin", 0644},
                                          {"demo/conf", 0755},
                                          {"demo/conf/data.txt", 0644},
                                          {"demo/old.txt", 0644},
                                          {"demo/run", 04755}}));
    EXPECT_EQ(OwnerOf(folders.plugins("demo/run")), 0);

    manifests[folders.plugins("demo.Agent.plugin")] = "demo";
    packageitem second = demo(stage("demo.zip", demoVersion("2", false)));
    result = install(second);
    EXPECT_EQ(second.installState, InstallState::actionsucceeded) << result.description;
    EXPECT_FALSE(fs::exists(folders.plugins("demo/old.txt")));
    EXPECT_EQ(zvtest::ReadFile(folders.plugins("demo/conf/data.txt")), "data 2");
    EXPECT_EQ(pluginsEntries(), (std::vector<std::string>{"demo", "demo.Agent.plugin"}));
    EXPECT_FALSE(fs::exists(folders.staging("temp-demo")));
}

TEST_F(DeploymentEngine, AFailingReplacementKeepsTheInstalledPlugin) {
    packageitem installed = demo(stage("demo.zip", demoVersion("1", true)));
    install(installed);
    ASSERT_EQ(installed.installState, InstallState::actionsucceeded);
    manifests[folders.plugins("demo.Agent.plugin")] = "demo";
    folders.manifest("other.Agent.plugin", "theirs");
    const std::map<std::string, int> before = TreeModes(folders.plugins());

    const struct {
        const char* name;
        std::vector<ModeEntry> archive;
        bool corrupt;
        bool wrongDigest;
    } cases[] = {
        {"corrupt archive", {}, true, false},
        {"digest mismatch", demoVersion("2", false), false, true},
        {"another plug-in's manifest",
         [this] {
             auto entries = demoVersion("2", false);
             entries.push_back({"other.Agent.plugin", "mine", 0644});
             return entries;
         }(),
         false, false},
        {"an entry beside the plug-in",
         {{"demo/run", "x", 0755}, {"elsewhere/x", "x", 0644}},
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sha256;
        if (c.corrupt) {
            zvtest::WriteFile(folders.staging("demo.zip"), "PK\x03\x04 not really an archive");
            sha256 = installtest::Sha256Hex(zvtest::ReadFile(folders.staging("demo.zip")));
        } else {
            sha256 = stage("demo.zip", c.archive);
        }
        if (c.wrongDigest) sha256 = std::string(64, '0');
        packageitem replacement = demo(sha256);
        const PluginDeploymentEngine::InstallResult result = install(replacement);
        EXPECT_EQ(replacement.installState, InstallState::failed);
        if (c.wrongDigest) {
            EXPECT_EQ(result.description, "Package file [" + folders.staging("demo.zip") +
                                              "] could not be verified: sha256 does not match");
            EXPECT_EQ(result.reason, "");
        }
        EXPECT_EQ(TreeModes(folders.plugins()), before);
        EXPECT_EQ(zvtest::ReadFile(folders.plugins("demo/old.txt")), "old");
        EXPECT_EQ(zvtest::ReadFile(folders.plugins("demo.Agent.plugin")), "{\"version\":\"1\"}");
        EXPECT_EQ(zvtest::ReadFile(folders.plugins("other.Agent.plugin")), "theirs");
        EXPECT_FALSE(fs::exists(folders.plugins("elsewhere")));
    }
}

TEST_F(DeploymentEngine, AStagedArchiveIsUsedOnlyOnceVerified) {
    const std::string sha256 = stage("demo.zip", demoVersion("1", false));
    const std::string signature =
        folders.signer.Sign(zvtest::ReadFile(folders.staging("demo.zip")));
    const std::string otherSignature = installtest::Signer().Sign("other bytes");
    const struct {
        const char* name;
        std::string hashType;
        std::string hash;
        std::string signature;
        bool authenticated;
        mode_t signerMode;
        const char* reason;  // nullptr: installed
    } cases[] = {
        {"matching digest", "sha256", sha256, "", true, 0644, nullptr},
        {"digest mismatch", "sha256", std::string(64, 'a'), "", true, 0644,
         "sha256 does not match"},
        {"nothing to check", "size", "123", "", true, 0644,
         "neither signature nor sha256 was supplied"},
        {"digest over a plain channel", "sha256", sha256, "", false, 0644,
         "sha256 alone came over a channel that is not authenticated"},
        {"good signature over a plain channel", "sha256", sha256, signature, false, 0644, nullptr},
        {"bad signature", "sha256", sha256, otherSignature, true, 0644, "signature does not match"},
        {"signer others may write", "other", "", signature, true, 0666, "signer certificate ["},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folders.plugins("demo"));
        fs::remove(folders.plugins("demo.Agent.plugin"));
        ::chmod(folders.temp.str("agent/zviagent-signer.pem").c_str(), c.signerMode);
        transaction.authenticatedChannel = c.authenticated;
        packageitem package = demo(c.hash, c.hashType, "user");
        package.packageSignature = c.signature;
        const PluginDeploymentEngine::InstallResult result = install(package);
        if (c.reason == nullptr) {
            EXPECT_EQ(package.installState, InstallState::actionsucceeded) << result.description;
            continue;
        }
        EXPECT_EQ(package.installState, InstallState::failed);
        const std::string prefix =
            "Package file [" + folders.staging("demo.zip") + "] could not be verified: ";
        EXPECT_EQ(result.description.substr(0, prefix.size() + std::string(c.reason).size()),
                  prefix + c.reason);
        EXPECT_FALSE(fs::exists(folders.plugins("demo")));
        EXPECT_EQ(pluginsEntries(), std::vector<std::string>{});
    }
}

// The program of an execute rule writes its arguments to the staging
// folder's "ran" and exits with its second argument.
class DeploymentExecute : public DeploymentEngine {
protected:
    std::string stageProgram() {
        return stage(
            "pre.apkg",
            {{"setup.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$1/ran\"\nexit \"$2\"\n", 0755}});
    }
    std::string ran() const { return zvtest::ReadFile(folders.staging("ran")); }
};

TEST_F(DeploymentExecute, TheProgramsExitCodeIsJudgedByTheRulesCodes) {
    const std::string sha256 = stageProgram();
    const struct {
        const char* code;
        InstallState state;
    } cases[] = {{"0", InstallState::actionsucceeded},
                 {"7", InstallState::actionsucceededreboot},
                 {"5", InstallState::failed}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        fs::remove(folders.staging("ran"));
        packageitem package =
            prerequisite(ExecuteRule("setup.sh", std::string("%CD% ") + c.code, true,
                                     R"(,"failureMessage":"setup failed")", "7"),
                         R"(,"packageHashType":"sha256","packageHash":")" + sha256 + "\"");
        const PluginDeploymentEngine::InstallResult result = install(package);
        EXPECT_EQ(package.installState, c.state) << result.description;
        EXPECT_EQ(ran(), folders.staging() + "\n" + c.code + "\n");
        EXPECT_FALSE(fs::exists(folders.staging("pre")));
        if (c.state == InstallState::failed) {
            EXPECT_EQ(result.description, "Installation of 'Pre' failed. " +
                                              ywCore::GetErrorMessage(5) + " Code [0x5].");
            EXPECT_NE(package.failureText.find("setup failed"), std::string::npos);
        }
    }
}

TEST_F(DeploymentExecute, AProgramArchiveThatIsMissingOrUnverifiedRunsNothing) {
    const std::string sha256 = stageProgram();
    const std::string rule = ExecuteRule("setup.sh", "%CD% 0", true);
    packageitem unverified = prerequisite(
        rule, R"(,"packageHashType":"sha256","packageHash":")" + std::string(64, 'b') + "\"");
    PluginDeploymentEngine::InstallResult result = install(unverified);
    EXPECT_EQ(unverified.installState, InstallState::failed);
    EXPECT_EQ(result.description, "Package file [" + folders.staging("pre.apkg") +
                                      "] could not be verified: sha256 does not match");

    fs::remove(folders.staging("pre.apkg"));
    packageitem missing =
        prerequisite(rule, R"(,"packageHashType":"sha256","packageHash":")" + sha256 + "\"");
    result = install(missing);
    EXPECT_EQ(missing.installState, InstallState::failed);
    EXPECT_EQ(result.reason, "Failed to unpack package");
    EXPECT_EQ(result.description.rfind("Failed to unpack agent package [", 0), 0u);
    EXPECT_EQ(ran(), "");
    EXPECT_FALSE(fs::exists(folders.staging("pre")));

    // A program lying in the staging folder is verified as well.
    zvtest::WriteFile(folders.staging("tool.sh"), "#!/bin/sh\necho x > \"$1/ran\"\n");
    ::chmod(folders.staging("tool.sh").c_str(), 0755);
    packageitem staged = prerequisite(
        ExecuteRule("%PLUGINSTAGINGPATH%/tool.sh", "%CD%", false),
        R"(,"packageHashType":"sha256","packageHash":")" + std::string(64, 'c') + "\"");
    result = install(staged);
    EXPECT_EQ(staged.installState, InstallState::failed);
    EXPECT_EQ(result.description, "Package file [" + folders.staging("tool.sh") +
                                      "] could not be verified: sha256 does not match");
    EXPECT_EQ(ran(), "");
}

TEST_F(DeploymentExecute, AVerifiedProgramInAStagingFolderWithABlankRuns) {
    const std::string staging = folders.temp.str("stage area");
    fs::create_directories(staging);
    {
        std::lock_guard<std::recursive_mutex> lock(folders.listener.directoryLock);
        folders.listener.stagingDirectory = staging;
    }
    const std::string tool = staging + "/tool.sh";
    zvtest::WriteFile(tool, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$1/ran\"\n");
    ::chmod(tool.c_str(), 0755);
    packageitem package = prerequisite(ExecuteRule("%PLUGINSTAGINGPATH%/tool.sh", "%CD% x", false),
                                       R"(,"packageHashType":"sha256","packageHash":")" +
                                           installtest::Sha256Hex(zvtest::ReadFile(tool)) + "\"");
    const PluginDeploymentEngine::InstallResult result = install(package);
    EXPECT_EQ(package.installState, InstallState::actionsucceeded) << result.description;
    EXPECT_EQ(zvtest::ReadFile(staging + "/ran"), staging + "\nx\n");
}

TEST_F(DeploymentExecute, ALaterRuleRunsOnlyWhenTheEarlierSucceeded) {
    const auto shell = [](const std::string& word, int code) {
        return ExecuteRule(
            "/bin/sh", "-c 'echo " + word + " >> ran; exit " + std::to_string(code) + "'", false);
    };
    packageitem bothRun = prerequisite(shell("one", 0) + "," + shell("two", 0));
    install(bothRun);
    EXPECT_EQ(bothRun.installState, InstallState::actionsucceeded);
    EXPECT_EQ(ran(), "one\ntwo\n");

    fs::remove(folders.staging("ran"));
    packageitem firstFails = prerequisite(shell("one", 1) + "," + shell("two", 0));
    install(firstFails);
    EXPECT_EQ(firstFails.installState, InstallState::failed);
    EXPECT_EQ(ran(), "one\n");
}

// Counts the opens of one file by any process, from the watch's start.
class OpenCounter {
public:
    explicit OpenCounter(const std::string& path)
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // Closes are watched too: two opens in a row without one between
        // would be reported as one.
        if (m_fd >= 0) ::inotify_add_watch(m_fd, path.c_str(), IN_OPEN | IN_CLOSE);
    }
    ~OpenCounter() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int opens() {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof(buffer));
            if (n <= 0) return m_opens;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_OPEN) != 0) ++m_opens;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int m_fd;
    int m_opens = 0;
};

// The names in the folder that start with the prefix.
std::vector<std::string> NamesStartingWith(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> names;
    for (fs::directory_iterator entry(folder), end; entry != end; ++entry) {
        const std::string name = entry->path().filename().string();
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
}

TEST_F(DeploymentExecute, AStagedFileIsReadOnceAndOnlyTheVerifiedCopyIsUsed) {
    // A staged file opened again after its check could have been replaced
    // in between; the copy taken by the one read is what is checked and used.
    const std::string programSha256 = stageProgram();
    const std::string tool = folders.staging("tool.sh");
    zvtest::WriteFile(tool, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$1/ran\"\n");
    ::chmod(tool.c_str(), 0755);
    const std::string toolSha256 = installtest::Sha256Hex(zvtest::ReadFile(tool));
    const std::string pluginSha256 = stage("demo.zip", demoVersion("1", false));
    const auto withDigest = [](const std::string& sha256) {
        return R"(,"packageHashType":"sha256","packageHash":")" + sha256 + "\"";
    };
    const struct {
        const char* name;
        std::string staged;
        std::function<packageitem()> package;
        const char* ran;
    } cases[] = {
        {"plug-in archive", "demo.zip", [&] { return demo(pluginSha256, "sha256", "user"); }, ""},
        {"program archive", "pre.apkg",
         [&] {
             return prerequisite(ExecuteRule("setup.sh", "%CD% 0", true),
                                 withDigest(programSha256));
         },
         "0"},
        {"staged program", "tool.sh",
         [&] {
             return prerequisite(ExecuteRule("%PLUGINSTAGINGPATH%/tool.sh", "%CD% 1", false),
                                 withDigest(toolSha256));
         },
         "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(folders.staging("ran"));
        packageitem package = c.package();
        OpenCounter counter(folders.staging(c.staged));
        const PluginDeploymentEngine::InstallResult result = install(package);
        EXPECT_EQ(package.installState, InstallState::actionsucceeded) << result.description;
        EXPECT_EQ(counter.opens(), 1);
        if (*c.ran != '\0') {
            EXPECT_EQ(ran(), folders.staging() + "\n" + c.ran + "\n");
        }
        EXPECT_EQ(NamesStartingWith(folders.staging(), ".verify-"), std::vector<std::string>{});
        EXPECT_EQ(NamesStartingWith(folders.plugins(), ".install-"), std::vector<std::string>{});
    }
}

TEST_F(DeploymentExecute, OnlyTheProgramArchivesOwnContentIsRun) {
    const std::string outside = folders.temp.str("outside");
    fs::create_directories(outside);
    const std::string lister = "#!/bin/sh\nls \"$(dirname \"$0\")\" >> \"$1/ran\"\n";
    const struct {
        const char* name;
        std::vector<ModeEntry> archive;
        std::function<void()> placeBefore;
        const char* description;  // empty: installed
        const char* ran;
    } cases[] = {
        {"a program left in the folder before",
         {{"other.sh", "#!/bin/sh\n", 0755}},
         [&] {
             fs::create_directories(folders.staging("pre"));
             zvtest::WriteFile(folders.staging("pre/setup.sh"),
                               "#!/bin/sh\necho stale >> \"$1/ran\"\n");
             ::chmod(folders.staging("pre/setup.sh").c_str(), 0755);
         },
         "The package names an invalid path [setup.sh].",
         ""},
        {"the program a folder of the archive",
         {{"setup.sh/x", "x", 0644}},
         [] {},
         "The package names an invalid path [setup.sh].",
         ""},
        {"other files left in the folder before",
         {{"setup.sh", lister, 0755}},
         [&] {
             fs::create_directories(folders.staging("pre"));
             zvtest::WriteFile(folders.staging("pre/stale.txt"), "x");
         },
         "",
         "setup.sh\n"},
        {"the folder a link placed before",
         {{"setup.sh", lister, 0755}},
         [&] { fs::create_directory_symlink(outside, folders.staging("pre")); },
         "",
         "setup.sh\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(folders.staging("ran"));
        fs::remove_all(folders.staging("pre"));
        const std::string sha256 = stage("pre.apkg", c.archive);
        c.placeBefore();
        packageitem package =
            prerequisite(ExecuteRule("setup.sh", "%CD% 0", true),
                         R"(,"packageHashType":"sha256","packageHash":")" + sha256 + "\"");
        const PluginDeploymentEngine::InstallResult result = install(package);
        EXPECT_EQ(package.installState,
                  *c.description == '\0' ? InstallState::actionsucceeded : InstallState::failed);
        EXPECT_EQ(result.description, c.description);
        EXPECT_EQ(ran(), c.ran);
        EXPECT_FALSE(fs::exists(fs::symlink_status(folders.staging("pre"))));
        EXPECT_TRUE(fs::is_empty(outside));
    }
}

TEST_F(DeploymentEngine, OnlyTheInstallFolderItselfIsReplaced) {
    const auto version = [](const std::string& folder, const std::string& number) {
        return std::vector<ModeEntry>{
            {".old.Agent.plugin", "{}", 0644},
            {folder + "/run", "#!/bin/sh\n", 0755},
            {folder + "/v" + number + ".txt", number, 0644},
        };
    };
    const struct {
        const char* name;
        std::string pluginName;
        std::string path;
        std::vector<ModeEntry> extra;  // in the second version
        std::set<std::string> after;   // below the plug-ins folder
        const char* refused;           // the entry refused; nullptr: installed
    } cases[] = {
        {"a nested install folder keeps its neighbours",
         "demo",
         "shared/demo",
         {},
         {"demo.Agent.plugin", "shared", "shared/demo", "shared/demo/run", "shared/demo/v2.txt",
          "shared/other", "shared/other/keep"},
         nullptr},
        {"an archive entry beside a nested install folder",
         "demo",
         "shared/demo",
         {{"shared/x", "x", 0644}},
         {"demo.Agent.plugin", "shared", "shared/demo", "shared/demo/run", "shared/demo/v1.txt",
          "shared/other", "shared/other/keep"},
         "shared/x"},
        {"a plug-in folder named like an aside folder",
         ".old",
         ".old",
         {},
         {".old.Agent.plugin", ".old", ".old/run", ".old/v2.txt"},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folders.plugins());
        fs::create_directories(folders.plugins());
        manifests.clear();
        if (c.path == "shared/demo") {
            fs::create_directories(folders.plugins("shared/other"));
            zvtest::WriteFile(folders.plugins("shared/other/keep"), "theirs");
        }
        const auto installVersion = [&](const std::string& number,
                                        const std::vector<ModeEntry>& extra) {
            std::vector<ModeEntry> entries = version(c.path, number);
            entries.front().name = c.pluginName + ".Agent.plugin";
            entries.insert(entries.end(), extra.begin(), extra.end());
            const std::string sha256 = stage("demo.zip", entries);
            packageitem package(zv::rjson::parse(
                R"({"id":")" + c.pluginName + R"(","name":")" + c.pluginName + R"(","path":")" +
                c.path +
                R"(","fileName":"run","processType":"exe","runType":"user",)"
                R"("packageHashType":"sha256","packageHash":")" +
                sha256 + R"(","actionRules":[)" + PluginInstallRule("demo.zip") + "]}"));
            install(package);
            manifests[folders.plugins(c.pluginName + ".Agent.plugin")] = c.pluginName;
            return package.installState;
        };
        ASSERT_EQ(installVersion("1", {}), InstallState::actionsucceeded);
        zvtest::StartLogCapture();
        EXPECT_EQ(installVersion("2", c.extra),
                  c.refused ? InstallState::failed : InstallState::actionsucceeded);
        std::set<std::string> names;
        for (const auto& [name, mode] : TreeModes(folders.plugins())) names.insert(name);
        EXPECT_EQ(names, c.after);
        if (c.refused) {
            EXPECT_TRUE(zvtest::AnyLogContains("archive [" + folders.staging("demo.zip") +
                                               "] holds [" + c.refused +
                                               "] outside the plug-in, refused"));
        }
    }
}

TEST_F(DeploymentExecute, WhatAnEarlierRunLeftIsNeitherUsedNorKept) {
    const std::string outside = folders.temp.str("outside");
    fs::create_directories(outside);
    const std::string programSha256 = stageProgram();
    const std::string pluginSha256 = stage("demo.zip", demoVersion("1", false));
    const struct {
        const char* name;
        std::string left;  // a folder, or a link to "outside"
        bool link;
        bool plugin;  // installs the plug-in, else runs the program archive
    } cases[] = {
        {"a replacement that never ended", folders.plugins(".install-demo-1234"), false, true},
        {"a check folder link", folders.staging("temp-demo"), true, true},
        {"a verification that never ended", folders.staging(".verify-1234"), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folders.plugins("demo"));
        fs::remove(folders.plugins("demo.Agent.plugin"));
        if (c.link) {
            fs::create_directory_symlink(outside, c.left);
        } else {
            fs::create_directories(c.left + "/sub");
            zvtest::WriteFile(c.left + "/sub/file", "x");
        }
        packageitem package = c.plugin
                                  ? demo(pluginSha256, "sha256", "user")
                                  : prerequisite(ExecuteRule("setup.sh", "%CD% 0", true),
                                                 R"(,"packageHashType":"sha256","packageHash":")" +
                                                     programSha256 + "\"");
        const PluginDeploymentEngine::InstallResult result = install(package);
        EXPECT_EQ(package.installState, InstallState::actionsucceeded) << result.description;
        EXPECT_EQ(fs::exists(fs::symlink_status(c.left)), c.link);
        EXPECT_TRUE(fs::is_empty(outside));
        fs::remove_all(c.left);
    }
}

TEST_F(DeploymentEngine, OtherActionsAndItemsWithoutApplicableRules) {
    fs::create_directories(folders.plugins("demo"));
    const std::string program = folders.plugins("demo/run");
    const std::string windowsRule = R"({"$type":"execute","cpu":"any","osType":"windows",)"
                                    R"("binary":"x","commandline":"","successCodes":"0",)"
                                    R"("rebootCodes":"3010","binaryRequired":false})";
    const struct {
        const char* name;
        std::string rules;
        std::uint64_t failedDetections;
        InstallState state;
        const char* description;
        int programMode;
    } cases[] = {
        {"makeprivileged in any case", FileOperationRule("MakePrivileged", R"("run")"), 0,
         InstallState::actionsucceeded, "", 04755},
        {"an unsupported operation", FileOperationRule("Make Privileged", R"("run")"), 0,
         InstallState::failed, " Code [0x16].", 0755},
        {"modifyregistry", R"({"$type":"modifyregistry",)" + std::string(kOnThisHost) + "}", 0,
         InstallState::actionsucceeded, "", 0755},
        {"no applicable rule after a failed detection", windowsRule, 1, InstallState::failed,
         " Code [0x2].", 0755},
        {"no applicable rule", windowsRule, 0, InstallState::unknown, "", 0755},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::WriteFile(program, "x");
        ::chmod(program.c_str(), 0755);
        packageitem package = prerequisite(c.rules, R"(,"path":"demo")");
        package.failedDetectionCount = c.failedDetections;
        const PluginDeploymentEngine::InstallResult result = install(package);
        EXPECT_EQ(package.installState, c.state);
        const std::string ending = c.description;
        EXPECT_EQ(result.description.substr(result.description.size() -
                                            std::min(ending.size(), result.description.size())),
                  ending);
        EXPECT_EQ(ModeOf(program), c.programMode);
    }
}

TEST(DeploymentResultCodes, CodesAreJudgedByTheRulesListsAsWritten) {
    const struct {
        const char* success;
        const char* reboot;
        DWORD code;
        InstallState state;
    } cases[] = {
        {"0", "3010", 0, InstallState::actionsucceeded},
        {"0", "3010", 3010, InstallState::actionsucceededreboot},
        {"0,,7", "3010", 7, InstallState::actionsucceeded},
        {"0, 3010", "", 3010, InstallState::failed},
        {"0,5", "5", 5, InstallState::actionsucceededreboot},
        {"0", "3010", 1, InstallState::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.success) + " / " + c.reboot + " / " + std::to_string(c.code));
        ActionRule rule;
        rule.successCodes = c.success;
        rule.rebootCodes = c.reboot;
        rule.failureMessage = "see the vendor";
        packageitem package;
        package.displayName = "P";
        PluginDeploymentEngine::InstallResult result;
        PluginDeploymentEngine::handleInstallResults(c.code, rule, package, result);
        EXPECT_EQ(package.installState, c.state);
        EXPECT_EQ(package.failureText.empty(), c.state != InstallState::failed);
        EXPECT_EQ(result.description.empty(), c.state != InstallState::failed);
    }
}

TEST_F(DeploymentEngine, APackageNamingAPathOutsideItsFolderIsNotCarriedOut) {
    const std::string sha256 = stage("demo.zip", demoVersion("1", false));
    stage("a.zip", demoVersion("1", false));
    const std::string victim = folders.temp.str("victim");
    zvtest::WriteFile(victim, "x");
    ::chmod(victim.c_str(), 0755);
    const std::string base = R"({"id":"demo","name":"demo","path":"demo",)"
                             R"("processType":"exe","runType":"privileged",)"
                             R"("packageHashType":"sha256","packageHash":")" +
                             sha256 + "\"";
    const std::string installRule = R"(,"actionRules":[)" + PluginInstallRule("demo.zip") + "]}";
    const struct {
        const char* value;
        std::string package;
    } cases[] = {
        {"../x", R"({"id":"../x","name":"demo","path":"demo","actionRules":[)" +
                     PluginInstallRule("demo.zip") + "]}"},
        {"a/b", R"({"id":"demo","name":"a/b","path":"demo","actionRules":[)" +
                    PluginInstallRule("demo.zip") + "]}"},
        {"/etc", R"({"id":"demo","name":"demo","path":"/etc","actionRules":[)" +
                     PluginInstallRule("demo.zip") + "]}"},
        {"../x", base + R"(,"fileName":"../x")" + installRule},
        {"../a.zip", R"({"id":"demo","name":"demo","path":"demo","actionRules":[)" +
                         PluginInstallRule("../a.zip") + "]}"},
        {"", R"({"id":"demo","name":"demo","path":"","actionRules":[)" +
                 PluginInstallRule("demo.zip") + "]}"},
        {"../victim", R"({"id":"demo","name":"demo","path":"","actionRules":[)" +
                          FileOperationRule("makeprivileged", R"("run","../victim")") + "]}"},
        {"../../bin/sh", R"({"id":"demo","name":"demo","path":"demo","actionRules":[)" +
                             FileOperationRule("makeprivileged", R"("../../bin/sh")") + "]}"},
        {"../x",
         R"({"id":"pre","name":"pre","actionRules":[)" + ExecuteRule("../x", "", true) + "]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.package);
        zvtest::WriteFile(folders.plugins("run"), "x");
        ::chmod(folders.plugins("run").c_str(), 0755);
        packageitem package(zv::rjson::parse(c.package));
        const PluginDeploymentEngine::InstallResult result = install(package);
        EXPECT_EQ(package.installState, InstallState::failed);
        EXPECT_EQ(result.description,
                  std::string("The package names an invalid path [") + c.value + "].");
        EXPECT_EQ(pluginsEntries(), std::vector<std::string>{"run"});
        EXPECT_EQ(ModeOf(folders.plugins("run")), 0755);
        EXPECT_EQ(ModeOf(victim), 0755);
    }
}

TEST_F(DeploymentEngine, ManifestsAreFoundWithoutRegardToLetterCase) {
    const ywCore::event_handle_t none;
    folders.manifest("Demo.Agent.Plugin", "{}");
    EXPECT_TRUE(PluginDeploymentEngine::deleteFile(folders.plugins("demo.agent.plugin"), none));
    EXPECT_FALSE(fs::exists(folders.plugins("Demo.Agent.Plugin")));
    EXPECT_TRUE(PluginDeploymentEngine::deleteFile(folders.plugins("demo.agent.plugin"), none));
    EXPECT_FALSE(PluginDeploymentEngine::deleteFile(folders.temp.str("nofolder/x"), none));
    EXPECT_TRUE(PluginDeploymentEngine::deleteDir(folders.plugins("missing"), none));
    fs::create_directories(folders.plugins("tree/a/b"));
    EXPECT_TRUE(PluginDeploymentEngine::deleteDir(folders.plugins("tree"), none));
    EXPECT_FALSE(fs::exists(folders.plugins("tree")));
}

TEST_F(DeploymentEngine, UninstallRemovesOnlyAFolderStrictlyInsideThePluginsFolder) {
    const ywCore::event_handle_t none;
    fs::create_directories(folders.temp.str("outside"));
    zvtest::WriteFile(folders.temp.str("outside/keep"), "x");
    fs::create_symlink(folders.temp.str("outside"), folders.plugins("link"));
    const struct {
        const char* name;
        std::string directory;
        bool removed;
    } cases[] = {
        {"own folder", folders.plugins("demo"), true},
        {"the plug-ins folder", folders.plugins(), false},
        {"the plug-ins folder with a separator", folders.plugins() + "/", false},
        {"outside by ..", folders.plugins("../outside"), false},
        {"outside through a link", folders.plugins("link"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(folders.plugins("demo"));
        folders.manifest("DEMO.Agent.plugin", "{}");
        folders.manifest("other.Agent.plugin", "{}");
        manifests = {{folders.plugins("DEMO.Agent.plugin"), "Demo"},
                     {folders.plugins("other.Agent.plugin"), "other"}};
        packageitem package;
        package.id = "demo";
        zvtest::StartLogCapture();
        EXPECT_EQ(PluginDeploymentEngine::uninstallPlugin(package, manifests, c.directory,
                                                          folders.plugins(), none),
                  c.removed);
        EXPECT_FALSE(fs::exists(folders.plugins("DEMO.Agent.plugin")));
        EXPECT_TRUE(fs::exists(folders.plugins("other.Agent.plugin")));
        EXPECT_EQ(fs::exists(folders.plugins("demo")), !c.removed);
        EXPECT_TRUE(fs::exists(folders.temp.str("outside/keep")));
        EXPECT_EQ(zvtest::AnyLogContains("plugin directory [" + c.directory + "] is not inside [" +
                                         folders.plugins() + "], not deleted"),
                  !c.removed);
    }
}

TEST_F(DeploymentEngine, NothingOfAnotherInstalledPluginIsTakenOver) {
    // "other" in "shared", "deep" in "outer/inner"; the requests come from
    // packages of other ids.
    folders.manifest("other.Agent.plugin",
                     R"({"id":"other","name":"other","version":"1.0","type":"plugin",)"
                     R"("path":"shared"})");
    folders.manifest("deep.Agent.plugin",
                     R"({"id":"deep","name":"deep","version":"1.0","type":"plugin",)"
                     R"("path":"outer/inner"})");
    fs::create_directories(folders.plugins("shared"));
    fs::create_directories(folders.plugins("outer/inner"));
    zvtest::WriteFile(folders.plugins("shared/run"), "theirs");
    ::chmod(folders.plugins("shared/run").c_str(), 0755);
    const std::map<std::string, int> before = TreeModes(folders.plugins());
    const std::string sha256 = stage("demo.zip", demoVersion("1", false));
    const auto package = [&sha256](const std::string& name, const std::string& path,
                                   const std::string& rule) {
        return R"({"id":"demo","name":")" + name + R"(","path":")" + path +
               R"(","packageHashType":"sha256","packageHash":")" + sha256 + R"(","actionRules":[)" +
               rule + "]}";
    };
    const std::string archiveRule = PluginInstallRule("demo.zip");
    const struct {
        const char* name;
        std::string package;
        std::string description;
    } cases[] = {
        {"its folder", package("demo", "shared", archiveRule),
         "The path [" + folders.plugins("shared") + "] belongs to the installed plugin [other]."},
        {"a folder inside its folder", package("demo", "shared/sub", archiveRule),
         "The path [" + folders.plugins("shared/sub") +
             "] belongs to the installed plugin [other]."},
        {"a folder around its folder", package("demo", "outer", archiveRule),
         "The path [" + folders.plugins("outer") + "] belongs to the installed plugin [deep]."},
        {"its manifest", package("other", "demo", archiveRule),
         "The manifest [" + folders.plugins("other.Agent.plugin") +
             "] belongs to the installed plugin [other]."},
        {"a file in its folder",
         package("demo", "shared", FileOperationRule("makeprivileged", R"("run")")),
         "The path [" + folders.plugins("shared/run") +
             "] belongs to the installed plugin [other]."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        packageitem item(zv::rjson::parse(c.package));
        const PluginDeploymentEngine::InstallResult result = install(item);
        EXPECT_EQ(item.installState, InstallState::failed);
        EXPECT_EQ(result.description, c.description);
        EXPECT_EQ(TreeModes(folders.plugins()), before);
        EXPECT_EQ(zvtest::ReadFile(folders.plugins("shared/run")), "theirs");
    }

    // The owner itself, its id in other letters, replaces its own.
    zvtest::WritePythonModeZip(
        folders.staging("other.zip"),
        {{"other.Agent.plugin", R"({"id":"other","version":"2.0","path":"shared"})", 0644},
         {"shared/run", "mine", 0755}});
    packageitem owner(zv::rjson::parse(
        R"({"id":"Other","name":"other","path":"shared","packageHashType":"sha256",)"
        R"("packageHash":")" +
        installtest::Sha256Hex(zvtest::ReadFile(folders.staging("other.zip"))) +
        R"(","actionRules":[)" + PluginInstallRule("other.zip") + "]}"));
    const PluginDeploymentEngine::InstallResult result = install(owner);
    EXPECT_EQ(owner.installState, InstallState::actionsucceeded) << result.description;
    EXPECT_EQ(zvtest::ReadFile(folders.plugins("shared/run")), "mine");
}

TEST_F(DeploymentEngine, APluginNamedLikeAReplacementsWorkFolderIsRefused) {
    // Every request takes what starts with ".install-" in the plug-ins folder
    // for the work folder of a replacement that was interrupted: it reads
    // its journal, puts back what that names and removes the rest. A plug-in
    // installed under such a name would go, and its "journal" could move
    // another plug-in into it first.
    folders.manifest("other.Agent.plugin",
                     R"({"id":"other","name":"other","version":"1.0","path":"other"})");
    fs::create_directories(folders.plugins("other"));
    zvtest::WriteFile(folders.plugins("other/run"), "theirs");
    const std::string work = folders.plugins(".install-w");
    std::string journal;
    for (const std::string& path :
         {work + "/taken", folders.plugins("other"), work + "/a", work + "/b"}) {
        journal += path + '\0';
    }
    const struct {
        const char* name;
        std::string pluginName;
        std::string path;
    } cases[] = {
        {"its folder", "w", ".install-w"},
        {"its folder written with a dot", "w", "./.install-w"},
        {"its manifest", ".install-w", "w"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sha256 = stage("w.zip", {{c.pluginName + ".Agent.plugin", "{}", 0644},
                                                   {c.path + "/run", "#!/bin/sh\n", 0755},
                                                   {c.path + "/journal", journal, 0644}});
        packageitem package(
            zv::rjson::parse(R"({"id":"w","name":")" + c.pluginName + R"(","path":")" + c.path +
                             R"(","packageHashType":"sha256","packageHash":")" + sha256 +
                             R"(","actionRules":[)" + PluginInstallRule("w.zip") + "]}"));
        const PluginDeploymentEngine::InstallResult result = install(package);
        EXPECT_EQ(package.installState, InstallState::failed);
        EXPECT_EQ(result.description, "The package names an invalid path [" +
                                          (c.path == "w" ? c.pluginName : c.path) + "].");

        PluginDeploymentEngine::finishInterruptedReplacements(folders.plugins());
        EXPECT_EQ(pluginsEntries(), (std::vector<std::string>{"other", "other.Agent.plugin"}));
        EXPECT_EQ(zvtest::ReadFile(folders.plugins("other/run")), "theirs");
    }
}

TEST_F(DeploymentEngine, NothingOfAnotherInstalledPluginIsClaimedByThePackagesManifest) {
    // What is installed is the archive's manifest: it tells the agent the
    // plug-in's id and folder, and a later removal deletes that folder.
    folders.manifest("other.Agent.plugin",
                     R"({"id":"other","name":"other","version":"1.0","path":"shared"})");
    fs::create_directories(folders.plugins("shared"));
    zvtest::WriteFile(folders.plugins("shared/run"), "theirs");
    const std::map<std::string, int> before = TreeModes(folders.plugins());
    const struct {
        const char* name;
        std::string manifest;
        std::string description;
    } cases[] = {
        {"its folder", R"({"id":"demo","path":"shared"})",
         "The path [" + folders.plugins("shared") +
             "] that the package's manifest names belongs to the installed plugin [other]."},
        {"a folder inside its folder", R"({"id":"demo","path":"shared/sub"})",
         "The path [" + folders.plugins("shared/sub") +
             "] that the package's manifest names belongs to the installed plugin [other]."},
        {"its id", R"({"id":"Other","path":"demo"})",
         "The id [Other] that the package's manifest names belongs to the installed plugin "
         "[other]."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        packageitem package = demo(stage("demo.zip", {{"demo.Agent.plugin", c.manifest, 0644},
                                                      {"demo/run", "#!/bin/sh\n", 0755}}),
                                   "sha256", "user");
        const PluginDeploymentEngine::InstallResult result = install(package);
        EXPECT_EQ(package.installState, InstallState::failed);
        EXPECT_EQ(result.description, c.description);
        EXPECT_EQ(TreeModes(folders.plugins()), before);
    }
    // Its own id and folder, however written, are its own.
    packageitem own =
        demo(stage("demo.zip", {{"demo.Agent.plugin", R"({"id":"DEMO","path":"./demo"})", 0644},
                                {"demo/run", "#!/bin/sh\n", 0755}}),
             "sha256", "user");
    const PluginDeploymentEngine::InstallResult result = install(own);
    EXPECT_EQ(own.installState, InstallState::actionsucceeded) << result.description;
}

TEST_F(DeploymentEngine, UninstallLeavesAFolderThatAnotherInstalledPluginUses) {
    // As an earlier version could install it: "fake" in the folder of
    // "other".
    const ywCore::event_handle_t none;
    folders.manifest("other.Agent.plugin", R"({"id":"other","name":"other","path":"shared"})");
    folders.manifest("fake.Agent.plugin", R"({"id":"fake","name":"fake","path":"shared"})");
    fs::create_directories(folders.plugins("shared"));
    zvtest::WriteFile(folders.plugins("shared/run"), "theirs");
    manifests = {{folders.plugins("fake.Agent.plugin"), "fake"},
                 {folders.plugins("other.Agent.plugin"), "other"}};
    packageitem fake;
    fake.id = "fake";
    zvtest::StartLogCapture();
    EXPECT_FALSE(PluginDeploymentEngine::uninstallPlugin(fake, manifests, folders.plugins("shared"),
                                                         folders.plugins(), none));
    EXPECT_FALSE(fs::exists(folders.plugins("fake.Agent.plugin")));
    EXPECT_EQ(zvtest::ReadFile(folders.plugins("shared/run")), "theirs");
    EXPECT_TRUE(zvtest::AnyLogContains("plugin directory [" + folders.plugins("shared") +
                                       "] belongs to the installed plugin [other], not deleted"));
}

TEST_F(DeploymentEngine, PathChecksDoNotDependOnTheWorkingDirectory) {
    // The program's working directory may be a folder a package removed.
    ywCore::UniqueFd previous(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(previous);
    const std::string gone = folders.temp.str("gone");
    fs::create_directory(gone);
    ASSERT_EQ(0, ::chdir(gone.c_str()));
    fs::remove(gone);

    packageitem package = demo(stage("demo.zip", demoVersion("1", false)), "sha256", "user");
    const PluginDeploymentEngine::InstallResult result = install(package);

    EXPECT_EQ(0, ::fchdir(previous.get()));
    EXPECT_EQ(package.installState, InstallState::actionsucceeded) << result.description;
    EXPECT_EQ(zvtest::ReadFile(folders.plugins("demo/conf/data.txt")), "data 1");
}

}  // namespace
