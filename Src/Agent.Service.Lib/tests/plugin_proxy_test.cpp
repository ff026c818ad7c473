// Usage references to plug-in processes: counting across copies, moves and
// threads, the activity stamp, and releasing them while the agent state goes.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <utility>

#include "Agent.Service.Lib/plugins/WorkerProcessProxy.h"
#include "Agent.Service.Lib/service/AgentRpcService.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "core/threading/AtomicCounter.h"
#include "core/threading/ResetEvents.h"
#include "log_capture.h"
#include "plugin_test_support.h"

namespace {

using plugintest::PluginFixture;

bool NotInUse(const ywCore::AtomicCounter_t& counter) {
    return ywCore::WaitForSingleEvent(counter.GetZeroEvent(), 0) == 0;
}

TEST(PluginProxy, CopiesAndMovesHoldOneCountEachAndTheLastReleaseSetsNotInUse) {
    auto counter = std::make_shared<ywCore::AtomicCounter_t>();
    {
        WorkerProcessProxy_t first("d", counter, false, {});
        EXPECT_EQ(1, counter->get());
        WorkerProcessProxy_t copy(first);
        EXPECT_EQ(2, counter->get());
        WorkerProcessProxy_t moved(std::move(copy));
        EXPECT_EQ(2, counter->get());
        WorkerProcessProxy_t assigned;
        assigned = first;
        EXPECT_EQ(3, counter->get());
        assigned = std::move(moved);
        EXPECT_EQ(2, counter->get());
        assigned = assigned;
        EXPECT_EQ(2, counter->get());
        EXPECT_FALSE(NotInUse(*counter));
    }
    EXPECT_EQ(0, counter->get());
    EXPECT_TRUE(NotInUse(*counter));
}

TEST(PluginProxy, TwoThreadsCopyingAndReleasingEndAtZeroAndNotInUse) {
    auto counter = std::make_shared<ywCore::AtomicCounter_t>();
    auto work = [counter] {
        for (int i = 0; i < 100000; ++i) {
            WorkerProcessProxy_t proxy("d", counter, false, {});
            WorkerProcessProxy_t copy(proxy);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(0, counter->get());
    EXPECT_TRUE(NotInUse(*counter));
}

class PluginProxyRelease : public PluginFixture {};

TEST_F(PluginProxyRelease, ANotifyingReleaseStampsItsOwnControllerOnlyOnce) {
    Write("p.Agent.plugin", plugintest::ExeManifest("p"));
    ASSERT_EQ(1u, Load());
    const auto p = factory.Get("p");
    p->SetDeviceID("p-1.YWWP");
    { WorkerProcessProxy_t quiet = Manager().GetWorkerProcessProxy("p", false); }
    EXPECT_LT(p->GetLastActivity(), 0);
    {
        WorkerProcessProxy_t proxy = Manager().GetWorkerProcessProxy("p", true);
        WorkerProcessProxy_t moved(std::move(proxy));
        EXPECT_EQ(1, p->UsageCount());
    }
    EXPECT_GE(p->GetLastActivity(), 0);
    EXPECT_EQ(1u,
              zvtest::LinesContaining("deviceID [p-1.YWWP], notifyWpc [1], counter [1]").size());
}

TEST_F(PluginProxyRelease, AProxyOutlivingItsControllerReleasesWithoutIt) {
    Write("p.Agent.plugin", plugintest::ExeManifest("p"));
    ASSERT_EQ(1u, Load());
    auto proxy = std::make_unique<WorkerProcessProxy_t>(Manager().GetWorkerProcessProxy("p", true));
    const auto counter = proxy->GetCounter();
    Manager().UnloadPlugin("p", 100);
    ASSERT_EQ(nullptr, factory.Get("p"));
    proxy.reset();
    EXPECT_EQ(0, counter->get());
}

TEST_F(PluginProxyRelease, DestroyingTheAgentStateWithAPreloadedPluginMakesNoNewAgentState) {
    Write("p.Agent.plugin", plugintest::ExeManifest("p", R"(,"preload":"true")"));
    TaskExecuter& te = Agent();
    te.GetWorkerProcessManager().SetControllerFactory(factory.Factory());
    ASSERT_EQ(1u, te.GetWorkerProcessManager().RefreshPluginsInfo());
    ASSERT_EQ(1, factory.Get("p")->UsageCount());
    TaskExecuter::destroy();
    EXPECT_FALSE(TaskExecuter::exists());
}

// A controller that goes with its endpoint set removes the endpoint; when
// the agent's RPC service is gone already (its singleton is destroyed before
// the agent state at exit), there is nothing to remove and none is made anew.
TEST_F(PluginProxyRelease, AControllerGoingAfterTheRpcServiceMakesNoNewRpcService) {
    Write("p.Agent.plugin", plugintest::ExeManifest("p"));
    auto manager = std::make_shared<WorkerProcessManager>(Agent());
    WorkerProcessManager::PluginIdList_t ids;
    manager->LoadPluginsInfo(ids);
    ASSERT_EQ(1u, ids.size());
    manager->GetWpcByName("p")->SetDeviceID("p-1.YWWP");
    AgentRpcService::destroy();
    manager.reset();
    EXPECT_FALSE(AgentRpcService::exists());
    AgentRpcService::destroy();
}

}  // namespace
