#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "Agent.PluginManager.lib/operations/AmsInstallationRequest.h"
#include "Agent.PluginManager.lib/requests/MessageParser.h"
#include "Agent.PluginManager.lib/tests/install_request_support.h"
#include "evaluation_host_facts.h"
#include "log_capture.h"

namespace {

using ywInstallTest::InstallFolders;
using ywInstallTest::Value;
using ywPluginManager::AmsInstallationRequest;
using ywPluginManager::InstallState;
using ywPluginManager::MessageParser;
using ywPluginManager::packageitem;

// The package with a file detection rule on that path.
std::string DetectedBy(std::string package, const std::string& filePath) {
    package.pop_back();
    return package +
           R"(,"detectionRules":[{"$type":"file","cpu":"any","osType":"linux","osDistro":"any",)"
           R"("fileDetectType":"fileexists","filePath":")" +
           filePath + R"("}]})";
}

struct DetectRun {
    std::map<std::string, std::string> outcomes;
    std::vector<std::string> terminated;
    std::vector<ywPluginManager::ResponseObject> entries;
};

DetectRun DetectAndInstall(InstallFolders& folders, const std::vector<std::string>& packages,
                           bool reinstall) {
    DetectRun run;
    AmsInstallationRequest request(folders.Transaction(packages), reinstall);
    request.terminator = [&run](const utf_string& id, const ywPluginManager::packages_t&) {
        run.terminated.push_back(id);
    };
    MessageParser().parse(request);
    request.execute();
    run.entries = request.transaction.results;
    run.outcomes = ywInstallTest::Outcomes(run.entries);
    return run;
}

// Rules are judged against a made-up host: gathering its facts looks
// nothing up beyond the machine.
class InstallDetect : public ::testing::Test {
protected:
    ywPluginManagerTest::EvaluationHost host;
};

TEST_F(InstallDetect, InstalledPackagesAreReportedOrInstalledAgainByReinstallAndPackageType) {
    const std::string installedDemo =
        "success|success|The plugin: DEMO is already installed. The plugin is installed.";
    const std::string freshInstall = "success|success|The installation was successful.";
    struct Case {
        const char* name;
        std::string package;
        bool reinstall;
        std::string expected;
    };
    InstallFolders shape;
    const std::vector<Case> cases = {
        {"same version, no reinstall", shape.Package("demo", "plugin", 5), false, installedDemo},
        {"same version, reinstall", shape.Package("demo", "plugin", 0), true, freshInstall},
        {"other version", shape.Package("demo", "plugin", 0, {}, "", "2.0"), false, freshInstall},
        {"a present prerequisite, also with reinstall",
         DetectedBy(shape.Package("pre", "prerequisite", 5), "/bin/sh"), true,
         "success|success|The prerequisite: PRE is already installed. /bin/sh"},
        {"a missing prerequisite",
         DetectedBy(shape.Package("pre", "prerequisite", 0), "/nonexistent/zv-file"), false,
         freshInstall},
        // Detection rules do not make a plug-in a prerequisite: the installed
        // list judges it.
        {"a plug-in with rules that would find it",
         DetectedBy(shape.Package("demo", "plugin", 5), "/bin/sh"), false, installedDemo},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        InstallFolders folders;
        folders.Installed("demo", "1.0");
        const DetectRun run = DetectAndInstall(folders, {test.package}, test.reinstall);
        ASSERT_EQ(run.entries.size(), 1u);
        EXPECT_EQ(run.outcomes.begin()->second, test.expected);
        EXPECT_EQ(Value(run.entries[0], "pingStatus"), "<none>");
        // A requested plug-in that is installed is stopped first, whether it
        // is installed again or not.
        const bool plugin = Value(run.entries[0], "type") == "plugin";
        EXPECT_EQ(run.terminated,
                  plugin ? std::vector<std::string>{"demo"} : std::vector<std::string>{});
    }
}

TEST_F(InstallDetect, AReinstallIsLoggedAndGivesOnlyTheInstallationsEntry) {
    InstallFolders folders;
    folders.Installed("demo", "1.0");
    const DetectRun run = DetectAndInstall(folders, {folders.Package("demo", "plugin", 0)}, true);
    EXPECT_EQ(run.entries.size(), 1u);
    EXPECT_TRUE(
        zvtest::AnyLogContains("plugin 'DEMO' is already installed but will be reinstalled"));
}

TEST_F(InstallDetect, AFailedDetectionIsReportedAndThePackageIsStillInstalled) {
    InstallFolders folders;
    // A path longer than the system takes makes the file check throw.
    const std::string tooLong = "/" + std::string(5000, 'x');
    const DetectRun run = DetectAndInstall(
        folders, {DetectedBy(folders.Package("pre", "prerequisite", 0), tooLong)}, false);
    ASSERT_EQ(run.entries.size(), 2u);
    EXPECT_EQ(Value(run.entries[0], "installationResult"), "failed");
    EXPECT_EQ(Value(run.entries[0], "reason"), "pluginInstallationFailed");
    EXPECT_EQ(Value(run.entries[0], "resultDescription")
                  .rfind("failed for package: pre-name Reason: ", 0),
              0u)
        << Value(run.entries[0], "resultDescription");
    EXPECT_EQ(Value(run.entries[1], "resultDescription"), "The installation was successful.");
}

TEST_F(InstallDetect, EveryEntryHasTheUtcTimeOfItsAttemptToTheSecond) {
    InstallFolders folders;
    folders.Installed("demo", "1.0");
    // A local zone five hours ahead shows whether the time is the local one.
    const char* zone = std::getenv("TZ");
    const std::string previousZone = zone != nullptr ? zone : "";
    ::setenv("TZ", "<+05>-5", 1);
    ::tzset();
    const std::time_t before = std::time(nullptr);
    const DetectRun run =
        DetectAndInstall(folders,
                         {folders.Package("demo", "plugin", 0), folders.Package("new", "plugin", 0),
                          folders.Package("bad", "plugin", 5)},
                         false);
    const std::time_t after = std::time(nullptr);
    if (zone != nullptr) {
        ::setenv("TZ", previousZone.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
    ASSERT_EQ(run.entries.size(), 3u);
    const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})");
    for (const auto& entry : run.entries) {
        const std::string stamp = Value(entry, "timeOfAttempt");
        ASSERT_TRUE(std::regex_match(stamp, form)) << stamp;
        std::tm parsed{};
        ASSERT_NE(strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%S", &parsed), nullptr);
        const std::time_t when = timegm(&parsed);
        EXPECT_GE(when, before);
        EXPECT_LE(when, after);
    }
}

// installPackage on one package in a given state, outside any walk.
TEST_F(InstallDetect, InstallPackageActsOnlyOnPackagesStillToBeInstalled) {
    struct Case {
        InstallState state;
        std::int32_t mark;
        bool failed;
        bool rebootPending;
        std::string blocking;
    };
    const std::vector<Case> cases = {
        {InstallState::installed, 0, false, false, ""},
        {InstallState::actionsucceeded, 0, false, false, ""},
        {InstallState::actionsucceededreboot, 0, false, true, "P"},
        {InstallState::applicable, 0, false, false, ""},
        {InstallState::notapplicable, 0, false, false, ""},
        {InstallState::unknown, 0, false, false, ""},
        {InstallState::failed, packageitem::kMarkFailed, true, false, "P"},
        // Settled earlier without any change by the engine (no applicable
        // rule): handled again, and no cycle.
        {InstallState::notinstalled, packageitem::kMarkInProgress, false, false, ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(static_cast<int>(test.state));
        InstallFolders folders;
        AmsInstallationRequest request(folders.Transaction({}), false);
        packageitem package;
        package.id = "p";
        package.displayName = "P";
        package.installState = test.state;
        package.processingMark = test.mark;
        AmsInstallationRequest::DependencyInstallResult result;
        request.installPackage(package, result);
        EXPECT_EQ(result.failed, test.failed);
        EXPECT_EQ(result.rebootPending, test.rebootPending);
        EXPECT_EQ(result.blockingPackage, test.blocking);
        EXPECT_TRUE(request.transaction.results.empty());
    }
    EXPECT_FALSE(zvtest::AnyLogContains("dependency cycle"));
}

TEST_F(InstallDetect, MarkNotAttemptedReportsOnlyPackagesNotHandledYet) {
    struct Case {
        InstallState state;
        std::int32_t mark;
        bool reported;
    };
    const std::vector<Case> cases = {
        {InstallState::notinstalled, 0, true},
        {InstallState::reinstall, 0, true},
        {InstallState::failed, 0, true},
        {InstallState::installed, 0, false},
        {InstallState::actionsucceeded, 0, false},
        {InstallState::notinstalled, packageitem::kMarkDone, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(static_cast<int>(test.state));
        InstallFolders folders;
        AmsInstallationRequest request(folders.Transaction({}), false);
        packageitem package;
        package.id = "q";
        package.displayName = "Q";
        package.installState = test.state;
        package.processingMark = test.mark;
        AmsInstallationRequest::DependencyInstallResult dependent;
        dependent.failed = true;
        dependent.blockingPackage = "B";
        dependent.failureText = "B broke";
        request.markNotAttempted(package, dependent);
        ASSERT_EQ(request.transaction.results.size(), test.reported ? 1u : 0u);
        if (!test.reported) {
            EXPECT_EQ(package.installState, test.state);
            continue;
        }
        EXPECT_EQ(package.installState, InstallState::failed);
        EXPECT_EQ(package.processingMark, packageitem::kMarkFailed);
        EXPECT_EQ(ywInstallTest::Outcomes(request.transaction.results).at("q"),
                  "failed|dependencyInstallationFailed|A dependent prerequisite 'Q' not "
                  "attempted, because 'B' already failed.\nB broke");
    }
}

}  // namespace
