#pragma once
// Stand-ins of the parts of the agent that later work builds. Each class
// keeps the operations the agent state and the service object call, and
// records or logs what it is asked, so the start and stop sequences run end
// to end. What replaces each is named at the class.
#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "AsyncRpcCommon/message/PropertyMap.h"
#include "AsyncRpcCommon/processors/AsyncExchangeClient.h"
#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "AsyncRpcCommon/processors/ServerQueueProcessorImpl.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "Provision.Client.Lib/ConnectionTargets.h"
#include "core/base/types.h"
#include "core/text/lessiPred.h"
#include "core/threading/ResetEvents.h"
#include "core/threading/threadwork.h"

class TaskExecuter;

// Replaced when the server connections are built: keeps the configuration
// record and the targets; runs no client loop.
class ConnectionController_t {
public:
    struct Configuration {
        std::int64_t webSocketsPriority = 100;
        std::int64_t serverTimeoutMeanS = 60;
        double serverTimeoutSpread = 0.5;
        std::int64_t interhubWaitTimeoutS = 60;
        // Reads the four keys from the "executer" map, each logged like an
        // atomic setting.
        void Load(const ywAsyncRpcCommon::param_map_t& map);
    };
    using FailedClientDisposer_t =
        std::function<void(const ywAsyncRpcCommon::IAsyncExchangeClient_ptr_t&)>;

    explicit ConnectionController_t(FailedClientDisposer_t disposer)
        : m_disposer(std::move(disposer)) {}

    Configuration GetConfiguration();
    void LoadConfiguration(const ywAsyncRpcCommon::param_map_t& map);
    void SetConnectionTargets(const ProvisionClientLib::ConnectionsList_t& targets);
    ProvisionClientLib::ConnectionsList_t GetConnectionTargets();
    void ClearConnections();
    std::list<ywCore::threadwork_ptr_t> StartClientLoops(TaskExecuter& executer,
                                                         const utf_string& deviceId);
    void StopClientLoops();
    bool CheckFailedClientLoops(double seconds);
    utf_string GetAmsDeviceId();
    void SetAmsDeviceId(const utf_string& id);
    // How often StartClientLoops ran; the stand-in starts no loop.
    int ClientLoopStarts() const { return m_starts.load(); }

private:
    std::mutex m_lock;
    Configuration m_configuration;
    ProvisionClientLib::ConnectionsList_t m_targets;
    utf_string m_amsDeviceId;
    FailedClientDisposer_t m_disposer;
    std::atomic<int> m_starts{0};
};

// Replaced when server connections are built: the synchronous server queue
// processor of the plug-in endpoints and the local HTTP server.
class SyncServerQueueProcessor : public ywAsyncRpcCommon::ServerQueueProcessorImpl {
public:
    explicit SyncServerQueueProcessor(TaskExecuter& /*executer*/)
        : ServerQueueProcessorImpl("SyncQP", 2, 32, 2147483647) {}
    ~SyncServerQueueProcessor() override;
    DWORD ProcessSyncCall(const utf_string& call, utf_string& response);
};

// Replaced when plug-in supervision is built: what the agent reads of a
// plug-in's controller.
class WorkerProcessController {
public:
    WorkerProcessController(bool hasProxy, std::int64_t failureCount)
        : m_hasProxy(hasProxy), m_failureCount(failureCount) {}
    // The manifest names a process of type "exe" with a file name.
    bool HasWorkerProcessProxy() const { return m_hasProxy; }
    std::int64_t GetProcessFailureCount() const { return m_failureCount.load(); }

private:
    const bool m_hasProxy;
    std::atomic<std::int64_t> m_failureCount;
};
using WorkerProcessController_ptr_t = std::shared_ptr<WorkerProcessController>;

// Replaced when plug-in supervision is built: records its calls and
// settings; starts no plug-in. Its plug-ins are the ones a test adds.
class WorkerProcessManager {
public:
    explicit WorkerProcessManager(TaskExecuter& /*executer*/) {}
    void Start() { ++m_starts; }
    void Stop(DWORD /*waitMs*/) { ++m_stops; }
    DWORD SetWaitRegisterTimeout(DWORD ms) { return m_waitRegister.exchange(ms); }
    DWORD SetDefaultWaitTimeout(DWORD ms) { return m_wakeup.exchange(ms); }
    double SetIdleShutdownTimeout(double seconds) { return m_idle.exchange(seconds); }
    void SetDisabledPlugins(const utf_string& remotely, const utf_string& manually);
    void SetPluginRestartTimer(double maxTimeout, double multiplier, double firstRetryTime);
    std::size_t RefreshPluginsInfo() { return 0; }
    // The plug-in ids in order; with `workerProcessOnly` those whose manifest
    // defines a worker process (here: every added one with a controller).
    std::set<utf_string, zv::string::lessiPred> CollectPluginIds(bool workerProcessOnly);
    // Throws w32_exception 22 for an id the manager does not hold.
    WorkerProcessController_ptr_t GetWpcByName(const utf_string& pluginId);
    // Stand-in only: adds a plug-in with its controller (null: a plug-in
    // without worker process).
    void AddPlugin(const utf_string& pluginId, WorkerProcessController_ptr_t controller);

    int Starts() const { return m_starts.load(); }
    int Stops() const { return m_stops.load(); }
    DWORD WaitRegisterTimeout() const { return m_waitRegister.load(); }
    double IdleShutdownTimeout() const { return m_idle.load(); }

private:
    std::atomic<int> m_starts{0};
    std::atomic<int> m_stops{0};
    std::atomic<DWORD> m_waitRegister{60000};
    std::atomic<DWORD> m_wakeup{30000};
    std::atomic<double> m_idle{30.0};
    std::mutex m_pluginsLock;
    std::map<utf_string, WorkerProcessController_ptr_t, zv::string::lessiPred> m_plugins;
};

// Replaced when the local HTTP(S) server is built: binds and listens on the
// port, so that a taken port fails as the real server would; serves nothing.
namespace http {
namespace server3 {
class server {
public:
    // Throws w32_exception with the error number when the socket cannot be
    // made, bound or put to listening.
    server(const utf_string& address, std::uint16_t port, const utf_string& docRoot,
           std::size_t threads, bool secure);
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;
    void run(bool wait);
    void handle_stop();
    // The port bound (the one chosen by the system for port 0).
    std::uint16_t port() const { return m_port; }

private:
    std::mutex m_lock;
    int m_fd = -1;
    std::uint16_t m_port;
};
}  // namespace server3
}  // namespace http

// Replaced when the self-upgrade work and the server connections
// (provisioning and post-registration works) are built: each work logs that
// it ran and ends.
class StandInWork : public ywCore::threadwork {
public:
    explicit StandInWork(const utf_string& name) : threadwork(name) {}
    void execute() override;
};
