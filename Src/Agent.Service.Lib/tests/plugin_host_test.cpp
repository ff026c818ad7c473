// Plug-in supervision over a host of the test's own: what the manager and
// its controllers ask of the agent reaches the host they were built with,
// and nothing else (no agent state, no service object).
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Agent.Service.Lib/plugins/IPluginHost.h"
#include "Agent.Service.Lib/plugins/WorkerProcessController.h"
#include "Agent.Service.Lib/plugins/WorkerProcessManager.h"
#include "AsyncRpcCommon/config/ProcessConfig.h"
#include "AsyncRpcCommon/xml/MapXml.h"
#include "core/errors/BasicException.h"
#include "core/logging/logger.h"

namespace {

using Ids = WorkerProcessManager::PluginIdSet_t;

// Records the calls that supervision makes; what a test does not expect to
// be used throws.
class RecordingHost : public IPluginHost {
public:
    utf_string DeviceID() const override { return "agent-device"; }
    utf_string GetAmsDeviceId() override { return "server.ZUR"; }
    utf_string GetServerAddressPool() override { return "a,b"; }
    std::int64_t ExecutionMode() const override { return 0; }
    boost::filesystem::path GetPluginsDirectory() const override { return "/opt/plugins"; }
    void AddPluginStartProperties(ywAsyncRpcCommon::CPropertyMap&) const override {}
    ywAsyncRpcCommon::TaskManager& GetSyncTaskManager() override { throw Unused(); }
    void SubmitWork(const ywCore::threadwork_ptr_t&) override { throw Unused(); }
    void ScheduleCommand(const ywCore::threadwork_ptr_t&, double) override { throw Unused(); }
    ywCore::event_handle_t GetShutdownEvent() override { return ywCore::event_handle_t(); }
    void AddIpcEndpoint(const utf_string& protocol, const utf_string& endpoint) override {
        endpoints.push_back("add " + protocol + " [" + endpoint + "]");
    }
    bool RemoveIpcEndpoint(const utf_string& protocol, const utf_string& endpoint) override {
        endpoints.push_back("remove " + protocol + " [" + endpoint + "]");
        return true;
    }
    utf_string GetLrpcEndpoint() override { return "YWAhost"; }
    void SendProcessFailureCount(const utf_string& pluginId, std::int64_t count) override {
        failureCounts.emplace_back(pluginId, count);
    }
    ywAsyncRpcCommon::PolicyReturn_t ProcessPolicy(
        const ywAsyncRpcCommon::CMapXml& policy,
        const ywAsyncRpcCommon::IConfigProtection&) override {
        std::ostringstream text;
        policy.Write(text);
        policies.push_back(text.str());
        return policyResult;
    }
    ywAsyncRpcCommon::IMessageResponseQueue& GetResponseQueue() override { throw Unused(); }
    ywCore::threadwork_ptr_t RouteMessage(ywAsyncRpcCommon::AgentMessage_t&, bool, bool) override {
        throw Unused();
    }

    std::vector<std::string> endpoints;
    std::vector<std::pair<utf_string, std::int64_t>> failureCounts;
    std::vector<std::string> policies;
    ywAsyncRpcCommon::PolicyReturn_t policyResult;

private:
    static std::logic_error Unused() { return std::logic_error("not used by this test"); }
};

PluginManifest_t Manifest() {
    PluginManifest_t manifest;
    manifest.id = "p";
    manifest.processType = "exe";
    manifest.fileName = "p.bin";
    manifest.path = "p";
    manifest.ipcProtocol = "ipc_mq_v1";
    // No FIPS arguments: those come from the provisioning library.
    manifest.fipsPaths = "no";
    return manifest;
}

class PluginHost : public ::testing::Test {
protected:
    RecordingHost host;
    std::shared_ptr<WorkerProcessManager> manager = std::make_shared<WorkerProcessManager>(host);
};

TEST_F(PluginHost, AControllersEndpointMovesWithItsDeviceIdAndLeavesWithIt) {
    {
        WorkerProcessController controller(*manager, Manifest());
        controller.SetDeviceID("d1");
        controller.SetDeviceID("d2");
    }
    EXPECT_EQ((std::vector<std::string>{"remove ipc_mq_v1 []", "add ipc_mq_v1 [d1]",
                                        "remove ipc_mq_v1 [d1]", "add ipc_mq_v1 [d2]",
                                        "remove ipc_mq_v1 [d2]"}),
              host.endpoints);
}

TEST_F(PluginHost, ALaunchNamesTheHostsEndpointAndLooksInItsPluginsDirectory) {
    WorkerProcessController controller(*manager, Manifest());
    controller.SetDeviceID("d1");
    utf_string text;
    // An agent that does not log has plug-ins that do not either.
    ywCore::logger* log = ywCore::logger::instance();
    const bool logging = log->is_enabled();
    log->set_enabled(false);
    const std::vector<std::string> args = controller.MakeCommandLine(text);
    log->set_enabled(logging);
    EXPECT_EQ((std::vector<std::string>{"ep=YWAhost", "id=d1", "ipc=ipc_mq_v1", "loglevel=0"}),
              args);
    EXPECT_EQ("/opt/plugins/p/p.bin", controller.GetExecutablePath());
}

TEST_F(PluginHost, OnlyAChangeBetweenSuccessAndFailureIsReported) {
    WorkerProcessController controller(*manager, Manifest());
    for (const long count : {1L, 2L, 3L, 0L, 0L, 1L}) controller.ReportProcessFailureCount(count);
    EXPECT_EQ((std::vector<std::pair<utf_string, std::int64_t>>{{"p", 1}, {"p", 0}, {"p", 1}}),
              host.failureCounts);
}

TEST_F(PluginHost, ANewRemoteListIsWrittenThroughTheHost) {
    manager->SetDisabledPlugins("a", "m");
    manager->UpdateRemotelyDisabledPlugins([](const Ids& current) {
        Ids next = current;
        next.insert("b");
        return next;
    });
    ASSERT_EQ(1u, host.policies.size());
    EXPECT_NE(std::string::npos,
              host.policies[0].find("<remotely_disabled_plugins>a,b</remotely_disabled_plugins>"))
        << host.policies[0];
    // An unchanged list writes nothing.
    manager->UpdateRemotelyDisabledPlugins([](const Ids& current) { return current; });
    EXPECT_EQ(1u, host.policies.size());
}

TEST_F(PluginHost, AWriteTheHostRefusesThrowsItsResult) {
    host.policyResult.error = "locked";
    EXPECT_THROW(manager->UpdateRemotelyDisabledPlugins([](const Ids&) { return Ids{"x"}; }),
                 zv::basic_exception<std::string>);
    EXPECT_EQ(1u, host.policies.size());
}

}  // namespace
