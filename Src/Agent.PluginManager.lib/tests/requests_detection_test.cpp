#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <string>
#include <vector>

#include "Agent.PluginManager.lib/requests/AmsApplicabilityRequest.h"
#include "Agent.PluginManager.lib/requests/AmsDetectionRequest.h"
#include "Agent.PluginManager.lib/requests/MessageParser.h"
#include "Agent.PluginManager.lib/tests/requests_fixture.h"
#include "core/text/rjson.h"
#include "evaluation_host_facts.h"
#include "log_capture.h"

namespace {

using namespace ywPluginManager;
using ywPluginManagerTest::FileRule;
using ywPluginManagerTest::RequestFolders;

// Rules are evaluated against a made-up host, so that gathering its facts
// looks nothing up beyond the machine.
class DetectionRequest : public ::testing::Test {
protected:
    // The reply entries as "key=value" lists, one text per entry.
    std::vector<std::string> entriesOf(const std::string& reply) const {
        std::vector<std::string> entries;
        const auto array = zv::rjson::parse(reply);
        for (std::size_t i = 0; i < array.size(); ++i) {
            std::string text;
            for (const auto& member : array.element(i).to_map()) {
                text += member.first + "=" + member.second + ";";
            }
            entries.push_back(text);
        }
        return entries;
    }

    ywPluginManagerTest::EvaluationHost host;
    RequestFolders folders;
};

std::string OsRule(const std::string& osType, const std::string& groupId) {
    return R"({"$type":"operatingsystem","cpu":"any","osDistro":"any","osType":")" + osType +
           R"(","groupid":")" + groupId + "\"}";
}

TEST_F(DetectionRequest, APackageWithoutApplicabilityRulesIsNotApplicable) {
    EXPECT_EQ(folders.run<AmsApplicabilityRequest>(R"({"rules":[{"id":"p1","uniqueId":"u1"}]})"),
              R"([{"id":"p1","reason":"There were no matching rules.","state":"notapplicable",)"
              R"("uniqueId":"u1"}])");
}

TEST_F(DetectionRequest, EveryApplicabilityGroupNeedsASatisfiedRule) {
    const struct {
        const char* name;
        std::string rules;
        const char* state;
    } cases[] = {
        {"one satisfied group", OsRule("linux", "g1"), "applicable"},
        {"a failing rule then a satisfied one",
         OsRule("windows", "g1") + "," + OsRule("linux", "g1"), "applicable"},
        {"a satisfied group then a failing one",
         OsRule("linux", "g1") + "," + OsRule("windows", "g2"), "notapplicable"},
        {"a failing group then a satisfied one",
         OsRule("windows", "g1") + "," + OsRule("linux", "g2"), "notapplicable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AmsApplicabilityRequest request(folders.transaction(
            R"({"rules":[{"id":"p1","uniqueId":"u1","applicabilityRules":[)" + c.rules + "]}]}"));
        MessageParser().parse(request);
        request.execute();
        const auto entries = entriesOf(request.transaction.getResultJson());
        ASSERT_EQ(entries.size(), 1u);
        const packageitem& package = *request.requestPackages.at("u1");
        if (std::string(c.state) == "applicable") {
            EXPECT_NE(entries[0].find(";state=applicable;"), std::string::npos) << entries[0];
            EXPECT_EQ(package.installState, InstallState::applicable);
        } else {
            EXPECT_EQ(
                entries[0],
                "id=p1;reason=There were no matching rules.;state=notapplicable;uniqueId=u1;");
            EXPECT_EQ(package.installState, InstallState::notapplicable);
        }
    }
}

TEST_F(DetectionRequest, APluginIsInstalledWhenTheSameIdAndVersionIsInstalled) {
    folders.manifest("p.Agent.plugin", R"({"id":"p","version":"1.0.0.1"})");
    folders.manifest("q.Agent.plugin", R"({"id":"q","version":"1.0.0.2"})");
    const auto entries = entriesOf(folders.run<AmsDetectionRequest>(
        R"({"plugins":[{"id":"p","name":"P","version":"1.0.0.2"},)"
        R"({"id":"q","name":"Q","version":"1.0.0.2"},{"id":"r","version":"1.0"}]})"));
    EXPECT_EQ(entries, (std::vector<std::string>{
                           "id=p;name=P;reason=The plugin is not installed.;state=notinstalled;"
                           "type=plugin;version=1.0.0.2;",
                           "id=q;name=Q;reason=The plugin is installed.;state=installed;"
                           "type=plugin;version=1.0.0.2;",
                           "id=r;name=;reason=The plugin is not installed.;state=notinstalled;"
                           "type=plugin;version=1.0.0.0;",
                       }));
}

TEST_F(DetectionRequest, DetectionRulesDecideForPluginsAndPrerequisites) {
    const std::string present = folders.temp.str("present");
    zvtest::WriteFile(present, "x");
    const std::string missing = folders.temp.str("missing");
    // Installed by the manifests, but judged by its rules.
    folders.manifest("p.Agent.plugin", R"({"id":"p","version":"1.0.0.0"})");
    const std::string request =
        R"({"plugins":[)"
        R"({"id":"p","detectionRules":[)" +
        FileRule(missing, "p missing") +
        R"(]},)"
        R"({"id":"q","type":"prerequisite","detectionRules":[)" +
        FileRule(present, "") +
        R"(]},)"
        R"({"id":"r","type":"prerequisite"},)"
        R"({"id":"s","type":"prerequisite","detectionRules":[)" +
        FileRule(missing, "first") + "," + FileRule(missing, "second") + "," +
        FileRule(present, "") +
        R"(]},)"
        R"({"id":"t","detectionRules":[)" +
        FileRule(present, "", "g") + "," + FileRule(missing, "in group", "g") + "," +
        FileRule(missing, "g2 one", "g2") + "," + FileRule(missing, "g2 two", "g2") +
        R"(]},)"
        R"({"id":"u","detectionRules":[)" +
        FileRule(missing, "u one", "g") + "," + FileRule(present, "", "g") + R"(]}]})";

    AmsDetectionRequest detection(folders.transaction(request));
    MessageParser().parse(detection);
    detection.execute();

    const struct {
        const char* id;
        const char* type;
        std::string state;
        std::string reason;
        std::uint64_t failures;
        std::string failureText;
    } expected[] = {
        {"p", "plugin", "notinstalled", "The file does not exist.", 1, "p missing"},
        {"q", "prerequisite", "installed", present, 0, ""},
        {"r", "prerequisite", "notinstalled", "There were no matching rules.", 0, ""},
        // Only the first failing ungrouped rule is evaluated.
        {"s", "prerequisite", "notinstalled", "The file does not exist.", 1, "first"},
        // Group "g" holds; in "g2" the last failing rule's message counts.
        {"t", "plugin", "notinstalled", "The file does not exist.", 1, "g2 two"},
        {"u", "plugin", "installed", present, 0, ""},
    };
    const auto entries = entriesOf(detection.transaction.getResultJson());
    ASSERT_EQ(entries.size(), std::size(expected));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = expected[i];
        SCOPED_TRACE(e.id);
        EXPECT_EQ(entries[i], "id=" + std::string(e.id) + ";name=;reason=" + e.reason +
                                  ";state=" + e.state + ";type=" + e.type + ";version=0.0.0.0;");
        const packageitem& package = *detection.requestPackages.at(e.id);
        EXPECT_EQ(package.failedDetectionCount, e.failures);
        EXPECT_EQ(package.failureText, e.failureText);
        EXPECT_EQ(package.installState,
                  e.state == "installed" ? InstallState::installed : InstallState::notinstalled);
    }
}

TEST_F(DetectionRequest, ARuleThatThrowsMakesOnlyItsPackageUnknown) {
    const std::string present = folders.temp.str("present");
    zvtest::WriteFile(present, "x");
    // A path through a link loop cannot be looked at: its status query fails
    // with ELOOP, which the file rule does not take for a missing file.
    const std::string loop = folders.temp.str("loop");
    boost::filesystem::create_symlink(folders.temp.str("loop2"), loop);
    boost::filesystem::create_symlink(loop, folders.temp.str("loop2"));
    const std::string request =
        R"({"plugins":[)"
        R"({"id":"a","name":"A","type":"prerequisite","detectionRules":[)" +
        FileRule(present, "") +
        R"(]},{"id":"b","name":"B","type":"prerequisite","version":"2.1","detectionRules":[)" +
        FileRule(loop + "/file", "") +
        R"(]},)"
        R"({"id":"c","name":"C","type":"prerequisite","detectionRules":[)" +
        FileRule(present, "") + R"(]}]})";

    AmsDetectionRequest detection(folders.transaction(request));
    MessageParser().parse(detection);
    detection.execute();

    const auto reply = zv::rjson::parse(detection.transaction.getResultJson());
    ASSERT_EQ(reply.size(), 3u);
    EXPECT_EQ(reply.element(0).at("state").to_string(), "installed");
    EXPECT_EQ(reply.element(2).at("state").to_string(), "installed");
    const auto failed = reply.element(1);
    EXPECT_EQ(failed.at("state").to_string(), "unknown");
    EXPECT_EQ(failed.at("id").to_string(), "b");
    EXPECT_EQ(failed.at("name").to_string(), "B");
    EXPECT_EQ(failed.at("type").to_string(), "prerequisite");
    EXPECT_EQ(failed.at("version").to_string(), "2.1.0.0");
    const std::string reason = failed.at("reason").to_string();
    EXPECT_EQ(reason.rfind("failed for package: B Reason: ", 0), 0u) << reason;
    const std::string tail = " Reason: detectionFailed";
    ASSERT_GT(reason.size(), tail.size());
    EXPECT_EQ(reason.substr(reason.size() - tail.size()), tail);
    EXPECT_FALSE(failed.has("binaryDownloaded"));
    EXPECT_EQ(detection.requestPackages.at("b")->installState, InstallState::unknown);
    EXPECT_TRUE(zvtest::AnyLogContains("failed for package: B Reason: "));
}

TEST_F(DetectionRequest, TheStagedFileCountsAsDownloadedOnlyWithTheRightSizeAndAPlainName) {
    folders.stage("pkg.zip", 1024);
    folders.stage("short.zip", 1023);
    folders.stage("line\n.zip", 1024);
    boost::filesystem::create_directory(folders.staging("dir.zip"));
    // The right size, but outside the staging folder.
    zvtest::WriteFile(folders.temp.str("outside.zip"), std::string(1024, 'x'));
    const struct {
        const char* hashType;
        const char* hash;
        std::string fileName;
        bool downloaded;
        std::string log;
    } cases[] = {
        {"size", "1024", "pkg.zip", true,
         "File: " + folders.staging("pkg.zip") + " exist and has the right hash."},
        {"SIZE", "+1024", "pkg.zip", true, ""},
        {"size", "1024", "short.zip", false,
         "File: " + folders.staging("short.zip") +
             " does not have the right hash. (serverHash: 1024, clientHash: 1023)"},
        {"size", "10x", "pkg.zip", false, "Lexical convert for [10x] failed!"},
        {"size", "", "pkg.zip", false, "Lexical convert for [] failed!"},
        {"sha256", "1024", "pkg.zip", false, "Package hash type is not SIZE."},
        {"md5", "1024", "pkg.zip", false, "Package hash type is not SIZE."},
        {"size", "1024", "absent.zip", false,
         " occured within file existance check of : \"" + folders.staging("absent.zip") + "\""},
        {"size", "1024", "dir.zip", false,
         " when trying to get file size of the file: " + folders.staging("dir.zip")},
        {"size", "1024", "../outside.zip", false,
         "packageFileName [../outside.zip] is not a plain file name"},
        {"size", "1024", folders.temp.str("outside.zip"), false,
         "packageFileName [" + folders.temp.str("outside.zip") + "] is not a plain file name"},
        {"size", "1024", "", false, "packageFileName [] is not a plain file name"},
        {"size", "1024", "..", false, "packageFileName [..] is not a plain file name"},
        {"size", "1024", "line\\n.zip", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.hashType) + " " + c.hash + " " + c.fileName);
        zvtest::ClearLog();
        const auto reply = zv::rjson::parse(folders.run<AmsDetectionRequest>(
            R"({"plugins":[{"id":"p","packageHashType":")" + std::string(c.hashType) +
            R"(","packageHash":")" + c.hash + R"(","packageFileName":")" + c.fileName + R"("}]})"));
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_EQ(reply.element(0).has("binaryDownloaded"), c.downloaded);
        if (c.downloaded) {
            EXPECT_EQ(reply.element(0).at("binaryDownloaded").to_string(), "true");
        }
        if (!c.log.empty()) {
            EXPECT_TRUE(zvtest::AnyLogContains(c.log)) << c.log;
        }
    }
}

}  // namespace
