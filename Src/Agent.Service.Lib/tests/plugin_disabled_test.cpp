// Disabled plug-ins: the two lists, how they split, what disabling does to a
// preloaded plug-in, and storing the remote list in the configuration file.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <string>

#include "Agent.Service.Lib/plugins/WorkerProcessManager.h"
#include "agent_test_support.h"
#include "core/errors/BasicException.h"
#include "core/host/directories.h"
#include "log_capture.h"
#include "plugin_test_support.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace {

using plugintest::PluginFixture;
using Ids = WorkerProcessManager::PluginIdSet_t;

class DisabledPlugins : public PluginFixture {};

TEST_F(DisabledPlugins, ManualAndRemoteListsGiveTwoSetsAndNoneOfTheirIdsIsEnabled) {
    Write("a.Agent.plugin", R"({"id":"a"})");
    Write("b.Agent.plugin", R"({"id":"b"})");
    Write("c.Agent.plugin", R"({"id":"c"})");
    Write("d.Agent.plugin", R"({"id":"d"})");
    ASSERT_EQ(4u, Load());
    Manager().SetDisabledPlugins("b,c", "a,b");
    const auto sets = Manager().GetDisabledPlugins();
    EXPECT_EQ((Ids{"b", "c"}), sets.first);
    EXPECT_EQ((Ids{"a"}), sets.second);
    for (const char* id : {"a", "b", "C"}) {
        bool enabled = true;
        EXPECT_TRUE(Manager().IsPluginRegistered(id, enabled));
        EXPECT_FALSE(enabled) << id;
    }
    bool enabled = false;
    EXPECT_TRUE(Manager().IsPluginRegistered("d", enabled));
    EXPECT_TRUE(enabled);
}

TEST_F(DisabledPlugins, EverySeparatorEndsAName) {
    struct {
        const char* manual;
        Ids expected;
    } const cases[] = {
        {"a, b", Ids{"", "a", "b"}},
        {" a", Ids{"", "a"}},
        {"a\tb\nc", Ids{"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        WorkerProcessManager::DisabledPlugins_t map;
        WorkerProcessManager::SetDisabledPlugins(map, "", c.manual);
        Ids ids;
        for (const auto& entry : map) {
            EXPECT_TRUE(entry.second.manually);
            ids.insert(entry.first);
        }
        EXPECT_EQ(c.expected, ids) << c.manual;
    }
}

TEST_F(DisabledPlugins, AnIdThatOnlyChangesCaseStaysDisabled) {
    Manager().SetDisabledPlugins("", "A");
    Manager().SetDisabledPlugins("", "a");
    EXPECT_FALSE(zvtest::AnyLogContains("no longer disabled"));
    EXPECT_EQ(1u, Manager().GetDisabledPlugins().second.size());
    Manager().SetDisabledPlugins("", "");
    EXPECT_TRUE(zvtest::AnyLogContains("Plugin [A] no longer disabled."));
}

TEST_F(DisabledPlugins, ADisabledPreloadPluginLosesItsReferenceAndGetsItBackWhenEnabled) {
    Manager("", true);
    Write("p.Agent.plugin", plugintest::ExeManifest("p", R"(,"preload":"yes")"));
    ASSERT_EQ(1u, Load());
    const auto p = factory.Get("p");
    p->SetDeviceID("p-1.YWWP");
    Manager().PreloadPluginRetry("p", nullptr);
    ASSERT_EQ(1, p->UsageCount());

    Manager().SetDisabledPlugins("p", "");
    EXPECT_TRUE(zvtest::AnyLogContains("Previously preloaded plugin [p] was disabled."));
    EXPECT_TRUE(zvtest::AnyLogContains("Plugin [p] is disabled."));
    EXPECT_EQ(0, p->UsageCount());

    Manager().SetDisabledPlugins("", "");
    EXPECT_TRUE(zvtest::AnyLogContains("Plugin [p] no longer disabled."));
    EXPECT_TRUE(zvtest::WaitUntil([&] { return p->UsageCount() == 1; }));
}

// These write the configuration file beside the test program.
class DisabledPluginsConfig : public PluginFixture {
protected:
    void SetUp() override {
        PluginFixture::SetUp();
        agenttest::WriteAgentConfig(
            agenttest::Executer("") +
            "<worker_process_manager><manually_disabled_plugins>m</manually_disabled_plugins>"
            "<remotely_disabled_plugins>r</remotely_disabled_plugins></worker_process_manager>");
        ASSERT_TRUE(TaskExecuter::instance()->ProcessConfig());
    }
    static std::string ConfigText() { return zvtest::ReadFile(ConfigPath()); }
    static std::string ConfigPath() { return zv::directories::GetProgramPath() + ".cfg"; }
    WorkerProcessManager& AgentManager() {
        return TaskExecuter::instance()->GetWorkerProcessManager();
    }
};

TEST_F(DisabledPluginsConfig, AnUnchangedRemoteListWritesNothing) {
    ASSERT_EQ((Ids{"r"}), AgentManager().GetDisabledPlugins().first);
    const std::string before = ConfigText();
    AgentManager().UpdateRemotelyDisabledPlugins([](const Ids& current) { return current; });
    EXPECT_EQ(before, ConfigText());
    EXPECT_TRUE(zvtest::AnyLogContains(
        "Request to update remotely disabled plugins does not change the current state [r]"));
}

TEST_F(DisabledPluginsConfig, ANewRemoteListIsStoredAndApplied) {
    AgentManager().UpdateRemotelyDisabledPlugins([](const Ids&) { return Ids{"x", "y"}; });
    const std::string text = ConfigText();
    EXPECT_NE(std::string::npos,
              text.find("<remotely_disabled_plugins>x,y</remotely_disabled_plugins>"))
        << text;
    EXPECT_NE(std::string::npos,
              text.find("<manually_disabled_plugins>m</manually_disabled_plugins>"));
    const auto sets = AgentManager().GetDisabledPlugins();
    EXPECT_EQ((Ids{"x", "y"}), sets.first);
    EXPECT_EQ((Ids{"m"}), sets.second);
}

TEST_F(DisabledPluginsConfig, AFailedWriteThrowsThePolicyResult) {
    boost::filesystem::remove(ConfigPath());
    try {
        AgentManager().UpdateRemotelyDisabledPlugins([](const Ids&) { return Ids{"x"}; });
        ADD_FAILURE() << "no exception";
    } catch (const zv::basic_exception<std::string>& e) {
        EXPECT_EQ(0u,
                  std::string(e.what()).find("Failed to update config file; applied [0], error: "))
            << e.what();
    }
    EXPECT_EQ((Ids{"r"}), AgentManager().GetDisabledPlugins().first);
}

}  // namespace
