// Preloading plug-ins (retries, the stored reference, the stop event) and
// unloading them (Discovery last, at most 32 at once, unregistered after).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "Agent.Service.Lib/plugins/WorkerProcessManager.h"
#include "core/errors/exceptions.h"
#include "core/threading/ResetEvents.h"
#include "log_capture.h"
#include "plugin_test_support.h"
#include "wait_until.h"

namespace {

using plugintest::PluginFixture;
using plugintest::ScriptedController;
using Ids = WorkerProcessManager::PluginIdSet_t;

const std::string kPreload = R"(,"preload":"1")";

class PluginPreload : public PluginFixture {
protected:
    // A registered preload plug-in "p" whose process has the device ID.
    std::shared_ptr<ScriptedController> PreloadPlugin(const std::string& deviceId = "p-1.YWWP") {
        Write("p.Agent.plugin", plugintest::ExeManifest("p", kPreload));
        EXPECT_EQ(1u, Load());
        auto p = factory.Get("p");
        p->SetDeviceID(deviceId);
        Manager().SetPreloadRetryDelay(1);
        return p;
    }
};

TEST_F(PluginPreload, TwoFailuresThenASuccessStoreOneReference) {
    const auto p = PreloadPlugin();
    p->failuresLeft = 2;
    Manager().PreloadPluginRetry("p", nullptr);
    EXPECT_EQ(3, p->proxyCalls.load());
    EXPECT_EQ(1, p->UsageCount());
    EXPECT_EQ(2u, zvtest::LinesContaining("plugin [p], loop [").size());
    EXPECT_TRUE(
        zvtest::AnyLogContains("plugin [p], device ID [p-1.YWWP], was already preloaded [0]"));

    Manager().PreloadPluginRetry("p", nullptr);
    EXPECT_TRUE(
        zvtest::AnyLogContains("plugin [p], device ID [p-1.YWWP], was already preloaded [1]"));
    EXPECT_EQ(1, p->UsageCount());

    // A restarted process replaces the stored reference.
    p->SetDeviceID("p-2.YWWP");
    Manager().PreloadPluginRetry("p", nullptr);
    EXPECT_TRUE(
        zvtest::AnyLogContains("plugin [p], device ID [p-2.YWWP], was already preloaded [0]"));
    EXPECT_EQ(1, p->UsageCount());
}

TEST_F(PluginPreload, APluginThatNeverStartsFailsWithTheLastCode) {
    const auto p = PreloadPlugin();
    p->failuresLeft = 100;
    p->failureCode = 1460;
    try {
        Manager().PreloadPluginRetry("p", nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const ywException& e) {
        EXPECT_EQ(1460u, e.GetErrorCode());
        const std::string text = e.what();
        const std::string tail = " - failed to preload plugin [p].";
        ASSERT_GE(text.size(), tail.size());
        EXPECT_EQ(tail, text.substr(text.size() - tail.size()));
    }
    EXPECT_EQ(3, p->proxyCalls.load());
    EXPECT_EQ(0, p->UsageCount());
}

TEST_F(PluginPreload, AStopEventEndsTheRetriesAtOnce) {
    const auto p = PreloadPlugin();
    Manager().SetPreloadRetryDelay(600000);
    p->failuresLeft = 100;
    ywCore::manualresetevent stop(true);
    EXPECT_THROW(Manager().PreloadPluginRetry("p", stop.GetHandle()), ywException);
    EXPECT_EQ(1, p->proxyCalls.load());
}

TEST_F(PluginPreload, EnsurePreloadSchedulesAPreloadOnlyForAnotherProcess) {
    Manager("", true);
    const auto p = PreloadPlugin("p-1.YWWP");
    Manager().PreloadPluginRetry("p", nullptr);
    zvtest::ClearLog();
    EXPECT_TRUE(Manager().EnsurePreload("p", "p-1.YWWP"));
    EXPECT_TRUE(zvtest::LinesContaining("PreloadPluginAsync", zvtest::Part::Site).empty());

    p->SetDeviceID("p-2.YWWP");
    EXPECT_FALSE(Manager().EnsurePreload("p", "p-2.YWWP"));
    EXPECT_TRUE(zvtest::WaitUntil(
        [] { return zvtest::AnyLogContains("device ID [p-2.YWWP], was already preloaded [0]"); }));
    EXPECT_EQ(1, p->UsageCount());
}

class DiscoveryLast : public PluginFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(DiscoveryLast, DiscoveryIsShutDownAfterEveryOtherPluginEnded) {
    const std::string discovery = GetParam();
    Write("d.Agent.plugin", plugintest::ExeManifest(discovery));
    Write("j.Agent.plugin", plugintest::ExeManifest("JobEngine"));
    ASSERT_EQ(2u, Load());
    const auto jobEngine = factory.Get("JobEngine");
    jobEngine->onShutdown = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
    std::atomic<int> jobEngineDoneAtDiscovery{-1};
    factory.Get(discovery)->onShutdown = [&] {
        jobEngineDoneAtDiscovery = jobEngine->shutdowns.load();
    };
    EXPECT_EQ(0u, Manager().UnloadPlugins(Ids{discovery, "JobEngine"}, 5000, 10000));
    EXPECT_EQ(1, jobEngineDoneAtDiscovery.load());
    EXPECT_TRUE(Manager().GetPluginIds().empty());
}

INSTANTIATE_TEST_SUITE_P(Ids, DiscoveryLast, ::testing::Values("Discovery", "DISCOVERY"));

TEST_F(PluginPreload, FortyUnloadsRunAtMost32AtOnce) {
    Ids ids;
    for (int i = 0; i < 40; ++i) {
        const std::string id = "p" + std::to_string(i);
        Write(id + ".Agent.plugin", plugintest::ExeManifest(id));
        ids.insert(id);
    }
    std::mutex lock;
    std::condition_variable changed;
    int running = 0;
    int most = 0;
    bool release = false;
    factory.onMade = [&](ScriptedController& controller) {
        controller.onShutdown = [&] {
            std::unique_lock<std::mutex> guard(lock);
            most = std::max(most, ++running);
            changed.notify_all();
            changed.wait(guard, [&] { return release; });
            --running;
        };
    };
    ASSERT_EQ(40u, Load());
    std::thread unload([&] { Manager().UnloadPlugins(ids, 20000, 30000); });
    {
        std::unique_lock<std::mutex> guard(lock);
        EXPECT_TRUE(
            changed.wait_for(guard, std::chrono::seconds(10), [&] { return running == 32; }));
        // A 33rd would have had time to enter while the others wait.
        EXPECT_FALSE(
            changed.wait_for(guard, std::chrono::milliseconds(200), [&] { return running > 32; }));
        release = true;
        changed.notify_all();
    }
    unload.join();
    EXPECT_EQ(32, most);
    EXPECT_TRUE(Manager().GetPluginIds().empty());
}

TEST_F(PluginPreload, AnUnloadedPluginIsUnregisteredUntilTheNextRefresh) {
    const auto p = PreloadPlugin();
    Manager().PreloadPluginRetry("p", nullptr);
    ASSERT_EQ(1, p->UsageCount());
    EXPECT_TRUE(Manager().UnloadPlugin("p", 1000));
    EXPECT_EQ(1, p->shutdowns.load());
    EXPECT_EQ(0, p->UsageCount());
    bool enabled = false;
    EXPECT_FALSE(Manager().IsPluginRegistered("p", enabled));
    Manager().SetPreloadRetryDelay(1);
    EXPECT_EQ(1u, Manager().RefreshPluginsInfo());
    EXPECT_TRUE(Manager().IsPluginRegistered("p", enabled));
}

// An unload that comes while a preload waits for the plug-in's process
// leaves no reference behind: the plug-in is gone from the registry.
TEST_F(PluginPreload, APreloadThatAnUnloadOvertookKeepsNoReference) {
    const auto p = PreloadPlugin();
    p->onProxy = [this] { EXPECT_TRUE(Manager().UnloadPlugin("p", 100)); };
    Manager().PreloadPluginRetry("p", nullptr);
    EXPECT_EQ(0, p->UsageCount());
    bool enabled = false;
    EXPECT_FALSE(Manager().IsPluginRegistered("p", enabled));
}

}  // namespace
