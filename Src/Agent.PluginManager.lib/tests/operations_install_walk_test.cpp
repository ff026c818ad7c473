#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Agent.PluginManager.lib/operations/AmsInstallationRequest.h"
#include "Agent.PluginManager.lib/requests/MessageParser.h"
#include "Agent.PluginManager.lib/tests/install_request_support.h"
#include "core/errors/exceptions.h"
#include "evaluation_host_facts.h"
#include "log_capture.h"

namespace {

using ywInstallTest::InstallFolders;
using ywPluginManager::AmsInstallationRequest;
using ywPluginManager::MessageParser;

// "Installation of 'X' failed. ..." as the deployment engine words a failed
// program, with the package's failure text on the next line.
std::string WalkFailedRun(const std::string& display, int code, const std::string& failureText) {
    char hex[16];
    std::snprintf(hex, sizeof(hex), "%x", code);
    return "Installation of '" + display + "' failed. " +
           ywCore::GetErrorMessage(static_cast<DWORD>(code)) + " Code [0x" + hex + "].\n" +
           failureText;
}

std::map<std::string, std::string> WalkRunInstall(InstallFolders& folders,
                                                  const std::vector<std::string>& packages) {
    AmsInstallationRequest request(folders.Transaction(packages), false);
    request.terminator = [](const utf_string&, const ywPluginManager::packages_t&) {};
    MessageParser().parse(request);
    request.execute();
    return ywInstallTest::Outcomes(request.transaction.results);
}

class InstallWalk : public ::testing::Test {
protected:
    // Rules are judged against a made-up host.
    ywPluginManagerTest::EvaluationHost host;
    InstallFolders folders;
};

struct WalkCase {
    const char* name;
    // Packages as (id, type, exit code, dependencies, failure message).
    struct Item {
        std::string id;
        std::string type;
        int code;
        std::vector<std::string> dependencies;
        std::string failureMessage;
    };
    std::vector<Item> items;
    std::map<std::string, std::string> expected;
};

TEST_F(InstallWalk, DependenciesAreInstalledFirstAndTheirFailuresReachTheirDependents) {
    const std::string failedB =
        "failed|preRequisiteInstallationFailed|" + WalkFailedRun("B", 5, "B broke");
    const std::vector<WalkCase> cases = {
        {"a before its failing dependency b: b is installed from a's call, a carries b's text",
         {{"a", "plugin", 0, {"b"}, ""}, {"b", "prerequisite", 5, {}, "B broke"}},
         {{"a",
           "failed|dependencyInstallationFailed|A dependent prerequisite 'B' failed to be "
           "installed.\nB broke"},
          {"b", failedB}}},
        {"z after its failing dependency b: z finds b failed and names it without its text",
         {{"z", "plugin", 0, {"b"}, ""}, {"b", "prerequisite", 5, {}, "B broke"}},
         {{"z",
           "failed|dependencyInstallationFailed|A dependent prerequisite 'B' failed to be "
           "installed."},
          {"b", failedB}}},
        {"a needs b then c, b fails: c is not attempted",
         {{"a", "plugin", 0, {"b", "c"}, ""},
          {"b", "prerequisite", 5, {}, "B broke"},
          {"c", "prerequisite", 0, {}, ""}},
         {{"a",
           "failed|dependencyInstallationFailed|A dependent prerequisite 'B' failed to be "
           "installed.\nB broke"},
          {"b", failedB},
          {"c",
           "failed|dependencyInstallationFailed|A dependent prerequisite 'C' not attempted, "
           "because 'B' already failed.\nB broke"}}},
        {"b needs a reboot: a waits for it, c after it is still installed",
         {{"a", "plugin", 0, {"b", "c"}, ""},
          {"b", "prerequisite", 7, {}, ""},
          {"c", "prerequisite", 0, {}, ""}},
         {{"a", "pending|pendingRebootRequired|A dependent prerequisite 'B' needs a reboot."},
          {"b",
           "success|successRebootRequired|Installation was successful, however a reboot is "
           "required."},
          {"c", "success|success|The installation was successful."}}},
        {"a plug-in fails without a reason of the engine's",
         {{"a", "plugin", 5, {}, "A broke"}},
         {{"a", "failed|pluginInstallationFailed|" + WalkFailedRun("A", 5, "A broke")}}},
        {"a and b need each other: the walk ends and both fail",
         {{"a", "plugin", 0, {"b"}, ""}, {"b", "prerequisite", 0, {"a"}, ""}},
         {{"a",
           "failed|dependencyInstallationFailed|A dependent prerequisite 'B' failed to be "
           "installed."},
          {"b",
           "failed|dependencyInstallationFailed|A dependent prerequisite 'A' failed to be "
           "installed."}}},
        {"a three-package cycle behind a healthy dependency",
         {{"a", "plugin", 0, {"d", "b"}, ""},
          {"b", "prerequisite", 0, {"c"}, ""},
          {"c", "prerequisite", 0, {"a"}, ""},
          {"d", "prerequisite", 0, {}, ""}},
         {{"a",
           "failed|dependencyInstallationFailed|A dependent prerequisite 'B' failed to be "
           "installed."},
          {"b",
           "failed|dependencyInstallationFailed|A dependent prerequisite 'C' failed to be "
           "installed."},
          {"c",
           "failed|dependencyInstallationFailed|A dependent prerequisite 'A' failed to be "
           "installed."},
          {"d", "success|success|The installation was successful."}}},
    };
    for (const auto& walk : cases) {
        SCOPED_TRACE(walk.name);
        InstallFolders fresh;
        std::vector<std::string> packages;
        for (const auto& item : walk.items) {
            packages.push_back(fresh.Package(item.id, item.type, item.code, item.dependencies,
                                             item.failureMessage));
        }
        EXPECT_EQ(WalkRunInstall(fresh, packages), walk.expected);
    }
}

TEST_F(InstallWalk, TheEnginesOwnReasonIsKeptAndADependentNamesThePackage) {
    // The program should come from S/b.apkg, which was never staged.
    std::string missing = folders.Package("b", "prerequisite", 0);
    missing.replace(missing.find(R"("binaryRequired":false)"), 22, R"("binaryRequired":true)");
    const std::string script = folders.ExitScript(0);
    missing.replace(missing.find(script), script.size(), "setup.sh");
    AmsInstallationRequest request(
        folders.Transaction({folders.Package("a", "plugin", 0, {"b"}), missing}), false);
    request.terminator = [](const utf_string&, const ywPluginManager::packages_t&) {};
    MessageParser().parse(request);
    request.execute();
    ASSERT_EQ(request.transaction.results.size(), 2u);
    const auto& b = request.transaction.results[0];
    EXPECT_EQ(ywInstallTest::Value(b, "id"), "b");
    EXPECT_EQ(ywInstallTest::Value(b, "installationResult"), "failed");
    EXPECT_EQ(ywInstallTest::Value(b, "reason"), "Failed to unpack package");
    EXPECT_EQ(ywInstallTest::Outcomes(request.transaction.results).at("a"),
              "failed|dependencyInstallationFailed|A dependent prerequisite 'B' failed to be "
              "installed.");
}

TEST_F(InstallWalk, ACycleIsReportedAtThePackageMetAgain) {
    WalkRunInstall(folders, {folders.Package("a", "plugin", 0, {"b"}),
                             folders.Package("b", "prerequisite", 0, {"a"})});
    const auto warnings = zvtest::LinesContaining("dependency cycle at [");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].text, "dependency cycle at [A]");
}

TEST_F(InstallWalk, AnInstalledDependencyThatIsNotRequestedIsSkipped) {
    folders.Installed("base", "1.0");
    const auto outcomes =
        WalkRunInstall(folders, {folders.Package("a", "plugin", 0, {"base", "missing"})});
    EXPECT_EQ(outcomes, (std::map<std::string, std::string>{
                            {"a", "success|success|The installation was successful."}}));
    EXPECT_TRUE(zvtest::AnyLogContains("skipping depedency [base], it was not resolved"));
    EXPECT_TRUE(zvtest::AnyLogContains("skipping depedency [missing], it was not resolved"));
}

}  // namespace
