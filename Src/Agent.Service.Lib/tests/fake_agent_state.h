#pragma once
// A fake agent state for the message-routing tests: settings in plain
// members, a plug-in registry from a table, a handler table with the infraPing
// handler only, works and routed messages recorded. A test that wants the
// real router (or a worker pool) sets the hooks.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Agent.Service.Lib/routing/AgentState.h"
#include "Agent.Service.Lib/routing/AgentTaskHandlerTable.h"
#include "Agent.Service.Lib/routing/InfraPingTaskHandler.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "AsyncRpcCommon/message/MessageResponseQueue.h"
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "core/text/lessiPred.h"

namespace agenttest {

class FakePluginRegistry : public IPluginRegistry {
public:
    struct Plugin {
        bool enabled = true;
        utf_string deviceId;
        // GetWorkerProcessProxy throws this text when it is not empty.
        std::string failure;
    };

    void Add(const utf_string& id, Plugin plugin) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_plugins[id] = std::move(plugin);
    }

    bool IsPluginRegistered(const utf_string& pluginId, bool& enabled) override {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_plugins.find(pluginId);
        if (pluginId.empty() || it == m_plugins.end()) return false;
        enabled = it->second.enabled;
        return true;
    }
    WorkerProcessProxy_t GetWorkerProcessProxy(const utf_string& pluginId,
                                               bool /*notifyWpc*/) override {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_plugins.find(pluginId);
        if (it == m_plugins.end()) throw std::runtime_error("no plugin [" + pluginId + "]");
        if (!it->second.failure.empty()) throw std::runtime_error(it->second.failure);
        return WorkerProcessProxy_t(it->second.deviceId);
    }
    utf_string FindWpcByDeviceID(const utf_string& deviceId) override {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const auto& entry : m_plugins) {
            if (zv::string::EqualsIgnoringCase(entry.second.deviceId, deviceId)) {
                return entry.first;
            }
        }
        return utf_string();
    }

private:
    std::mutex m_lock;
    std::map<utf_string, Plugin, zv::string::lessiPred> m_plugins;
};

class FakeAgentState : public IAgentState {
public:
    struct Routed {
        ywAsyncRpcCommon::AgentMessage_t message;
        bool sendFailureResponse;
        bool notifyWpc;
    };
    using RouteHook_t = std::function<ywCore::threadwork_ptr_t(
        ywAsyncRpcCommon::AgentMessage_t&, bool sendFailureResponse, bool notifyWpc)>;
    using PluginSendWorkHook_t = std::function<ywCore::threadwork_ptr_t(
        const ywAsyncRpcCommon::AgentMessage_t&, const MessageRoutingInfo_t&, bool, bool,
        const WorkerProcessProxy_t&)>;

    // Settings, read as they stand.
    utf_string deviceId = "AGENT-1.YWA";
    long maxSendQueueLength = 256;
    bool httpServer = false;
    bool httpsServer = false;
    utf_string amsDeviceId = "server-1.ZUR";
    utf_string version = "1.2.3.4";
    ywAsyncRpcCommon::TaskManager* syncTaskManager = nullptr;
    ywAsyncRpcCommon::TaskManager* asyncTaskManager = nullptr;
    CMessageRouter* router = nullptr;
    FakePluginRegistry plugins;
    // The agent's own handlers; tests add theirs before messages run.
    AgentTaskHandlerTable_t taskHandlers{{"infraPing", [](IAgentState& state) {
                                              return std::make_shared<InfraPingTaskHandler>(state);
                                          }}};
    std::shared_ptr<ywAsyncRpcCommon::MessageResponseQueue> responseQueue =
        std::make_shared<ywAsyncRpcCommon::MessageResponseQueue>();

    // Optional behaviour: forward routed messages (e.g. to a real router),
    // run submitted works, make plug-in send works.
    RouteHook_t onRoute;
    std::function<void(const ywCore::threadwork_ptr_t&)> onSubmit;
    PluginSendWorkHook_t onCreatePluginSendWork;

    utf_string DeviceID() const override { return deviceId; }
    long MaxSendQueueLength() const override { return maxSendQueueLength; }
    ywAsyncRpcCommon::TaskManager& GetSyncTaskManager() override {
        if (!syncTaskManager) throw std::logic_error("the test set no sync task manager");
        return *syncTaskManager;
    }
    ywAsyncRpcCommon::TaskManager& GetAsyncTaskManager() override {
        if (!asyncTaskManager) throw std::logic_error("the test set no async task manager");
        return *asyncTaskManager;
    }
    bool IsHttpServer() const override { return httpServer; }
    bool IsHttpsServer() const override { return httpsServer; }
    utf_string GetAmsDeviceId() override { return amsDeviceId; }
    IPluginRegistry& GetPluginRegistry() override { return plugins; }
    ywCore::threadwork_ptr_t CreatePluginSendWork(const ywAsyncRpcCommon::AgentMessage_t& message,
                                                  const MessageRoutingInfo_t& route,
                                                  bool sendFailureResponse, bool ignoreNotConnected,
                                                  const WorkerProcessProxy_t& proxy) override {
        if (!onCreatePluginSendWork) throw std::logic_error("the test makes no plugin send work");
        return onCreatePluginSendWork(message, route, sendFailureResponse, ignoreNotConnected,
                                      proxy);
    }
    void SubmitWork(const ywCore::threadwork_ptr_t& work) override {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_submitted.push_back(work);
        }
        if (onSubmit) onSubmit(work);
    }
    void AddPluginStartProperties(ywAsyncRpcCommon::CPropertyMap& properties) const override {
        properties.Set("_dir_staging", "/staging");
        properties.Set("_dir_plugins", "/plugins");
        properties.Set("_agent_path", "/agent/zviagent");
        properties.Set("pkg_distro", "distro");
        properties.Set("pkg_osversion", "1.0");
        properties.Set("pkg_cpuarch", "x86_64");
    }
    ywAsyncRpcCommon::IMessageResponseQueue& GetResponseQueue() override { return *responseQueue; }
    utf_string AgentVersion() const override { return version; }
    IAgentTaskHandler_ptr_t FindTaskHandler(const utf_string& messageType) override {
        const auto found = taskHandlers.find(messageType);
        return found == taskHandlers.end() ? nullptr : found->second(*this);
    }
    CMessageRouter& GetMessageRouter() override {
        if (!router) throw std::logic_error("the test set no router");
        return *router;
    }
    ywCore::threadwork_ptr_t RouteMessage(ywAsyncRpcCommon::AgentMessage_t& message,
                                          bool sendFailureResponse, bool notifyWpc) override {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_routed.push_back({message, sendFailureResponse, notifyWpc});
        }
        return onRoute ? onRoute(message, sendFailureResponse, notifyWpc) : nullptr;
    }

    std::vector<Routed> Routes() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_routed;
    }
    // Drops the recorded messages (and with them the fake's copies).
    void ClearRoutes() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_routed.clear();
    }
    std::vector<ywCore::threadwork_ptr_t> Submitted() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_submitted;
    }

private:
    mutable std::mutex m_lock;
    std::vector<Routed> m_routed;
    std::vector<ywCore::threadwork_ptr_t> m_submitted;
};

}  // namespace agenttest
