// The worker process manager: which files of the plug-ins folder register
// plug-ins, the lookups, start and stop, and the thread's wake-ups.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <string>
#include <tuple>

#include "Agent.Service.Lib/plugins/WorkerProcessManager.h"
#include "core/errors/exceptions.h"
#include "log_capture.h"
#include "plugin_test_support.h"
#include "wait_until.h"

namespace {

using plugintest::PluginFixture;
using Ids = WorkerProcessManager::PluginIdSet_t;

class PluginScan : public PluginFixture {};

TEST_F(PluginScan, OnlyRegularFilesWithTheManifestEndingThatReadAsManifestsRegister) {
    Write("a.Agent.plugin", R"({"id":"a"})");
    Write("b.AGENT.PLUGIN", R"({"id":"b"})");
    Write(".Agent.plugin", R"({"id":"dot"})");
    boost::filesystem::create_directory(plugins.path() / "c.Agent.plugin");
    Write("x.Agent.plugin", "not json");
    Write("y.Agent.plugin", R"({"name":"y"})");
    Write("z.json", R"({"id":"z"})");
    EXPECT_EQ(3u, Load());
    EXPECT_EQ((Ids{"a", "b", "dot"}), Manager().GetPluginIds());
}

// Which of two manifests with the id "p" is written first, and how the
// other one spells the id (ids compare without case).
class DuplicateIds : public PluginFixture,
                     public ::testing::WithParamInterface<std::tuple<bool, std::string>> {};

TEST_P(DuplicateIds, TheManifestNamedAfterTheIdWinsWhicheverComesFirst) {
    const std::string otherId = std::get<1>(GetParam());
    const auto named = [this] { Write("p.Agent.plugin", R"({"id":"p","name":"named"})"); };
    const auto other = [&] {
        Write("other.Agent.plugin", R"({"id":")" + otherId + R"(","name":"other"})");
    };
    if (std::get<0>(GetParam())) {
        named();
        other();
    } else {
        other();
        named();
    }
    EXPECT_EQ(1u, Load());
    EXPECT_EQ(1u, Manager().GetPluginIds().size());
    EXPECT_EQ("named", Manager().GetPluginInfo("p").name);
}

INSTANTIATE_TEST_SUITE_P(Orders, DuplicateIds,
                         ::testing::Combine(::testing::Bool(), ::testing::Values("p", "P")));

TEST_F(PluginScan, ARescanKeepsTheRegisteredManifestOfAnId) {
    Write("p.Agent.plugin", R"({"id":"p","name":"old"})");
    ASSERT_EQ(1u, Load());
    Write("p.Agent.plugin", R"({"id":"p","name":"new"})");
    EXPECT_EQ(0u, Load());
    EXPECT_TRUE(zvtest::AnyLogContains(
        "ignoring manifest [p.Agent.plugin], plugin with id [p] already loaded"));
    EXPECT_EQ("old", Manager().GetPluginInfo("p").name);
}

TEST_F(PluginScan, ManifestsOthersMayWriteAreSkipped) {
    Write("good.Agent.plugin", R"({"id":"good"})", 0644);
    Write("group.Agent.plugin", R"({"id":"group"})", 0664);
    Write("other.Agent.plugin", R"({"id":"other"})", 0646);
    EXPECT_EQ(1u, Load());
    EXPECT_EQ((Ids{"good"}), Manager().GetPluginIds());
    const std::string uid = std::to_string(::geteuid());
    EXPECT_TRUE(zvtest::AnyLogContains("ignoring manifest [group.Agent.plugin], untrusted owner [" +
                                       uid + "] or mode [664]"));
    EXPECT_TRUE(zvtest::AnyLogContains("ignoring manifest [other.Agent.plugin], untrusted owner [" +
                                       uid + "] or mode [646]"));
}

TEST_F(PluginScan, APluginsFolderOthersMayWriteLoadsNothing) {
    Write("good.Agent.plugin", R"({"id":"good"})");
    ::chmod(plugins.str().c_str(), 0777);
    EXPECT_EQ(0u, Load());
    EXPECT_TRUE(Manager().GetPluginIds().empty());
    const auto lines =
        zvtest::LinesContaining("plugins directory [" + plugins.str() + "], untrusted owner [");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(ywCore::logger::error, lines[0].level);
}

class PluginManager : public PluginFixture {};

TEST_F(PluginManager, AnUnknownIdIsNoPluginButNotDisabled) {
    try {
        Manager().GetWpcByName("x");
        ADD_FAILURE() << "no exception";
    } catch (const ywException& e) {
        EXPECT_EQ(22u, e.GetErrorCode());
        const std::string text = e.what();
        const std::string tail = " - plugin [x] does not exist.";
        EXPECT_EQ(tail, text.substr(text.size() - std::min(text.size(), tail.size())));
    }
    bool enabled = false;
    EXPECT_FALSE(Manager().IsPluginRegistered("x", enabled));
    EXPECT_TRUE(enabled);
    EXPECT_EQ(nullptr, Manager().FindWpcByDeviceID("x.YWWP"));
}

TEST_F(PluginManager, LookupsIgnoreTheCaseOfIdsAndDeviceIds) {
    Write("p.Agent.plugin", plugintest::ExeManifest("Plug"));
    ASSERT_EQ(1u, Load());
    factory.Get("Plug")->SetDeviceID("ab-CD.YWWP");
    bool enabled = false;
    EXPECT_TRUE(Manager().IsPluginRegistered("PLUG", enabled));
    EXPECT_TRUE(enabled);
    EXPECT_EQ(factory.Get("Plug"), Manager().FindWpcByDeviceID("AB-cd.ywwp"));
    EXPECT_EQ("Plug", Manager().GetPluginRegistry().FindWpcByDeviceID("ab-cd.YWWP"));
    EXPECT_EQ((Ids{"Plug"}), Manager().CollectPluginIds(true));
}

struct ModeCase {
    const char* mode;
    std::size_t registered;
};

class StartModes : public PluginFixture, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(StartModes, ProvisioningAndUpgradeRegisterNothingButAllScheduleMaintenance) {
    Write("a.Agent.plugin", R"({"id":"a"})");
    WorkerProcessManager& manager =
        Manager(std::string("<ExecutionMode>") + GetParam().mode + "</ExecutionMode>");
    manager.Start();
    EXPECT_TRUE(manager.IsRunning());
    EXPECT_EQ(GetParam().registered, manager.GetPluginIds().size());
    EXPECT_TRUE(zvtest::AnyLogContains("scheduled plugin maintenance after delay [60] sec(s)"));
    manager.Stop(0);
    EXPECT_FALSE(manager.IsRunning());
}

INSTANTIATE_TEST_SUITE_P(Modes, StartModes,
                         ::testing::Values(ModeCase{"agent", 1}, ModeCase{"provision", 0},
                                           ModeCase{"upgrade", 0}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                             return std::string(info.param.mode);
                         });

struct StopCase {
    DWORD wait;
    const char* unloadLine;
    DWORD perPlugin;
};

void PrintTo(const StopCase& c, std::ostream* out) {
    *out << "wait " << c.wait;
}

class StopWaits : public PluginFixture, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopWaits, StopUnloadsEveryPluginWithHalfOfTheWaitPlus100) {
    Write("a.Agent.plugin", plugintest::ExeManifest("a"));
    Manager().Start();
    const auto a = factory.Get("a");
    ASSERT_NE(nullptr, a);
    Manager().Stop(GetParam().wait);
    EXPECT_TRUE(zvtest::AnyLogContains(GetParam().unloadLine));
    EXPECT_EQ(1, a->shutdowns.load());
    EXPECT_EQ(GetParam().perPlugin, a->lastShutdownWait.load());
    EXPECT_TRUE(Manager().GetPluginIds().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Waits, StopWaits,
    ::testing::Values(StopCase{30000, "plugins count [1], wait [15050] ms, threads wait [30100] ms",
                               15050},
                      // Each single unload gets at least 100 ms.
                      StopCase{0, "plugins count [1], wait [50] ms, threads wait [100] ms", 100}));

TEST_F(PluginManager, AControllerThatThrowsIsLoggedAndTheNextOneStillRuns) {
    Write("a.Agent.plugin", plugintest::ExeManifest("a"));
    Write("b.Agent.plugin", plugintest::ExeManifest("b"));
    ASSERT_EQ(2u, Load());
    factory.Get("a")->onWakeup = [] { throw ywException(5, "scripted wake-up failure"); };
    const auto b = factory.Get("b");
    Manager().Start();
    const int before = b->wakeups.load();
    Manager().Wakeup();
    EXPECT_TRUE(zvtest::WaitUntil([&] {
        return b->wakeups.load() > before &&
               zvtest::AnyLogContains("failed to process controller [a], error: ");
    }));
    Manager().Stop(0);
}

}  // namespace
