#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Agent.PluginManager.lib/requests/AmsApplicabilityRequest.h"
#include "Agent.PluginManager.lib/requests/AmsDetectionRequest.h"
#include "Agent.PluginManager.lib/tests/requests_fixture.h"
#include "core/errors/exceptions.h"
#include "log_capture.h"

namespace {

using namespace ywPluginManager;
using ywPluginManagerTest::RecordingListener;
using ywPluginManagerTest::RequestFolders;

class InstalledPluginList : public zvtest::FreshLogCaptureTest {};

std::vector<std::string> IdsOf(const packagesequence_t& sequence) {
    std::vector<std::string> ids;
    for (const auto& package : sequence) ids.push_back(package->id);
    return ids;
}

TEST(PackagingRequestDirectories, ARequestIsRefusedUntilBothDirectoriesAreKnownAndAbsolute) {
    zvtest::TempFolder temp;
    const std::string absolute = temp.str();
    const struct {
        const char* name;
        std::string staging;
        std::string plugins;
        bool initialised;
    } cases[] = {
        {"before registration", "", "", false},
        {"not marked as initialised", absolute, absolute, false},
        {"no staging folder", "", absolute, true},
        {"no plug-ins folder", absolute, "", true},
        {"relative staging folder", "staging", absolute, true},
        {"relative plug-ins folder", absolute, "plugins", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingListener listener(c.staging, c.plugins);
        listener.initialised.store(c.initialised ? 1 : 0);
        MessageTransaction transaction;
        transaction.requestJson = R"({"plugins":[]})";
        transaction.listener = &listener;
        try {
            AmsDetectionRequest request(transaction);
            ADD_FAILURE() << "the request was built";
        } catch (const ywException& e) {
            EXPECT_EQ(e.GetErrorCode(), 22u);
            EXPECT_STREQ(e.what(), "plug-in directories are not known, request refused");
        }
    }

    MessageTransaction noListener;
    EXPECT_THROW(AmsApplicabilityRequest request(noListener), ywException);

    RecordingListener registered(absolute, absolute);
    MessageTransaction transaction;
    transaction.listener = &registered;
    EXPECT_NO_THROW(AmsDetectionRequest request(transaction));
}

TEST_F(InstalledPluginList, AMissingFolderMeansNoInstalledPlugins) {
    zvtest::TempFolder temp;
    const auto installed = AmsPackagingRequest::getInstalledPluginList(temp.str("absent"));
    EXPECT_TRUE(installed.first.empty());
    EXPECT_TRUE(installed.second.empty());
    EXPECT_TRUE(zvtest::AnyLogContains("indicates there are no installed plugins"));
}

TEST_F(InstalledPluginList, ReadsEachManifestFileSkipsTheBadOnesAndLinksTheDependencies) {
    RequestFolders folders;
    folders.manifest("one.Agent.plugin", R"({"id":"p","version":"1.0.0.1"})");
    folders.manifest("two.agent.PLUGIN", R"({"id":"p","version":"2.0.0.0"})");
    folders.manifest("MY.AGENT.PLUGIN", R"({"id":"base"})");
    folders.manifest("user.Agent.plugin", R"({"id":"user","dependencies":[{"id":"base"}]})");
    folders.manifest("notjson.Agent.plugin", "this is no JSON");
    folders.manifest("noid.Agent.plugin", R"({"name":"no id"})");
    folders.manifest("x.Agent.plugin.bak", R"({"id":"backup"})");
    folders.manifest("plain.json", R"({"id":"plain"})");
    boost::filesystem::create_directory(folders.plugins("folder.Agent.plugin"));
    zvtest::WriteFile(folders.plugins("folder.Agent.plugin/inner.Agent.plugin"),
                      R"({"id":"inner"})");

    const auto installed = AmsPackagingRequest::getInstalledPluginList(folders.plugins());

    std::vector<std::string> ids;
    for (const auto& entry : installed.first) {
        ids.push_back(entry.first);
        EXPECT_EQ(entry.second->installState, InstallState::installed) << entry.first;
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"base", "p", "user"}));

    const std::map<std::string, std::string> manifests{
        {folders.plugins("MY.AGENT.PLUGIN"), "base"},
        {folders.plugins("one.Agent.plugin"), "p"},
        {folders.plugins("two.agent.PLUGIN"), "p"},
        {folders.plugins("user.Agent.plugin"), "user"},
    };
    EXPECT_EQ(installed.second, manifests);
    // Which of the two "p" manifests the walk met first decides the item.
    const std::string kept = installed.first.at("p")->getVersion().ToString();
    EXPECT_TRUE(kept == "1.0.0.1" || kept == "2.0.0.0") << kept;
    EXPECT_EQ(zvtest::LinesContaining("duplicate plugin found [p]").size(), 1u);

    const auto& base = installed.first.at("base");
    const auto& user = installed.first.at("user");
    ASSERT_EQ(user->dependencies.size(), 1u);
    EXPECT_EQ(user->dependencies.front().package, base);
    ASSERT_EQ(base->dependents.count("user"), 1u);
    EXPECT_EQ(base->dependents.at("user"), user);
    unlinkAllDependencies(installed.first);
}

TEST_F(InstalledPluginList, AFolderThatCannotBeReadGivesAnEmptyListAndItsError) {
    RequestFolders folders;
    const std::string file = folders.temp.str("file");
    zvtest::WriteFile(file, "not a folder");
    const std::string loop = folders.temp.str("loop");
    boost::filesystem::create_symlink(loop, loop);
    const std::string tooLong = folders.temp.str(std::string(300, 'n'));
    for (const std::string& path : {file, loop, tooLong}) {
        const auto installed = AmsPackagingRequest::getInstalledPluginList(path);
        EXPECT_TRUE(installed.first.empty()) << path;
        EXPECT_TRUE(installed.second.empty()) << path;
    }
    // Only a folder that is not there means that nothing is installed; the
    // others are errors that the log names.
    EXPECT_FALSE(zvtest::AnyLogContains("indicates there are no installed plugins"));
    EXPECT_GE(zvtest::LinesContaining("Too many levels of symbolic links").size(), 1u);
    EXPECT_GE(zvtest::LinesContaining("File name too long").size(), 1u);
}

TEST_F(InstalledPluginList, AManifestAboveTheSizeLimitIsSkipped) {
    RequestFolders folders;
    folders.manifest("small.Agent.plugin", R"({"id":"small"})");
    const std::string large = R"({"id":"large","name":")" + std::string(100, 'x') + R"("})";
    folders.manifest("large.Agent.plugin", large);
    const auto installed = AmsPackagingRequest::getInstalledPluginList(folders.plugins(), 64);
    ASSERT_EQ(installed.first.size(), 1u);
    EXPECT_EQ(installed.first.begin()->first, "small");
    EXPECT_TRUE(zvtest::AnyLogContains("manifest [" + folders.plugins("large.Agent.plugin") +
                                       "] of [" + std::to_string(large.size()) +
                                       "] bytes exceeds the limit of [64] bytes"));
    unlinkAllDependencies(installed.first);
}

TEST(PackagingRequestDirectories, TheRequestReadsTheInstalledPluginsOfTheListenersFolder) {
    RequestFolders folders;
    folders.manifest("a.Agent.plugin", R"({"id":"a"})");
    AmsDetectionRequest request(folders.transaction(R"({"plugins":[]})"));
    ASSERT_EQ(request.installedPackages.size(), 1u);
    EXPECT_EQ(request.installedPackages.begin()->first, "a");
    EXPECT_EQ(request.manifestMap.at(folders.plugins("a.Agent.plugin")), "a");
}

// A package of a set being built for the walks below.
packageitem_sp Package(packages_t& set, const std::string& id, const std::string& processType,
                       PackageType type, const std::vector<std::string>& dependencies) {
    auto package = std::make_shared<packageitem>();
    package->id = id;
    package->processType = processType;
    package->type = type;
    for (const auto& dependency : dependencies) package->dependencies.push_back({dependency, {}});
    insertPackage(set, package);
    return package;
}

class RelevantPlugins : public ::testing::Test {
protected:
    void SetUp() override {
        // base <- a <- c; a <- d; base <- pre (a prerequisite) <- d;
        // e is unrelated.
        Package(installed, "base", "exe", PackageType::plugin, {});
        Package(installed, "a", "EXE", PackageType::plugin, {"base"});
        Package(installed, "c", "service", PackageType::plugin, {"a"});
        Package(installed, "d", "exe", PackageType::plugin, {"a", "pre"});
        Package(installed, "pre", "exe", PackageType::prerequisite, {"base"});
        Package(installed, "e", "exe2", PackageType::plugin, {"base"});
        linkAllDependencies(installed);
    }
    void TearDown() override { unlinkAllDependencies(installed); }

    packages_t only(const std::vector<std::string>& ids) const {
        packages_t set;
        for (const auto& id : ids) set.emplace(id, installed.at(id));
        return set;
    }

    RequestFolders folders;
    packages_t installed;
};

TEST_F(RelevantPlugins, DependentsComeFirstAndThePingListIsTheExeOnesInReverse) {
    const struct {
        std::vector<std::string> start;
        std::vector<std::string> relevant;
        std::vector<std::string> ping;
    } cases[] = {
        // Prerequisites are walked through, never listed; "exe2" is no "exe".
        {{"base"}, {"c", "d", "a", "e", "base"}, {"base", "a", "d"}},
        {{"a"}, {"c", "d", "a"}, {"a", "d"}},
        {{"pre"}, {"d"}, {"d"}},
        {{"c", "pre"}, {"c", "d"}, {"d"}},
        {{}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.start));
        AmsDetectionRequest request(folders.transaction("{}"));
        // Marks left by an earlier walk are reset over the mark scope.
        for (const auto& entry : installed) entry.second->processingMark = packageitem::kMarkDone;
        request.findRelevantPlugins(installed, only(c.start));
        EXPECT_EQ(IdsOf(request.relevantPlugins), c.relevant);
        EXPECT_EQ(IdsOf(request.pluginsToPing), c.ping);
    }
}

TEST_F(RelevantPlugins, TerminationFollowsTheRelevantOrderAndAnEmptyTerminatorThrows) {
    AmsDetectionRequest request(folders.transaction("{}"));
    const AmsPackagingRequest::terminator_fn none;
    EXPECT_NO_THROW(request.terminateRelevantPlugins(none));

    request.installedPackages = installed;
    request.findRelevantPlugins(installed, only({"a"}));
    std::vector<std::string> asked;
    request.terminateRelevantPlugins([&](const utf_string& id, const packages_t& set) {
        asked.push_back(id + "/" + std::to_string(set.size()));
    });
    EXPECT_EQ(asked, (std::vector<std::string>{"c/6", "d/6", "a/6"}));
    EXPECT_THROW(request.terminateRelevantPlugins(none), std::bad_function_call);
}

TEST_F(RelevantPlugins, DontRestartDropsEveryEntryOfThatIdAndKeepsTheOrder) {
    AmsDetectionRequest request(folders.transaction("{}"));
    request.pluginsToPing = {installed.at("a"), installed.at("d"), installed.at("a"),
                             installed.at("base")};
    packageitem other;
    other.id = "a";
    request.dontRestart(other);
    EXPECT_EQ(IdsOf(request.pluginsToPing), (std::vector<std::string>{"d", "base"}));
    other.id = "A";
    request.dontRestart(other);
    EXPECT_EQ(IdsOf(request.pluginsToPing), (std::vector<std::string>{"d", "base"}));
}

}  // namespace
