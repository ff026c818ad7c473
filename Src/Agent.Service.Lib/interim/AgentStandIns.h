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
    // The distinct non-empty device IDs of the targets (case ignored, first
    // form kept), sorted without regard to case and joined with ",".
    utf_string GetTargetAddressList();
    // The first (best) configured target into `info`; false, logged, when
    // there is none.
    bool TryGetBestConnectionInfo(ProvisionClientLib::ConnectionInfo_t& info);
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

// Replaced when the server connections (post-registration work) are built:
// each work logs that it ran and ends.
class StandInWork : public ywCore::threadwork {
public:
    explicit StandInWork(const utf_string& name) : threadwork(name) {}
    void execute() override;
};
