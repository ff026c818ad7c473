#pragma once
// The agent's local RPC server of protocol "ipc_mq_v1": one IpcServerWork
// per plug-in endpoint on its own pool of 1 to 128 threads. Endpoint names
// compare without regard to case.
#include <map>
#include <memory>
#include <mutex>

#include "Agent.Service.Lib/ipc/IRpcServer.h"
#include "Agent.Service.Lib/ipc/IpcServerWork.h"
#include "core/text/lessiPred.h"
#include "core/threading/ResetEvents.h"
#include "core/threading/ThreadpoolDynamic.h"

class LocalIpcServer : public IRpcServer {
public:
    using EndpointMap_t =
        std::map<utf_string, std::shared_ptr<IpcServerWork>, zv::string::lessiPred>;

    static constexpr int kMaxThreads = 128;
    static constexpr DWORD kStopTimeoutMs = 10000;

    explicit LocalIpcServer(const utf_string& protocolName, IpcServerWork::Services_t services =
                                                                IpcServerWork::Services_t::Agent());
    ~LocalIpcServer() override;

    LocalIpcServer(const LocalIpcServer&) = delete;
    LocalIpcServer& operator=(const LocalIpcServer&) = delete;

    void Start(bool waitForShutdown) override;
    void WaitForShutdown() override;
    // Shuts the pool down (its works end within a short time-out, or after
    // the request they handle), forgets the endpoints and sets the stop
    // event. May be called more than once.
    void Stop() override;
    utf_string ProtocolName() const override { return m_protocolName; }
    // Throws ywException 76 "duplicate endpoint [e]" for an endpoint already
    // served, and the channel's exception when its socket cannot be made.
    void AddEndpoint(const utf_string& protocol, const utf_string& endpoint) override;
    bool RemoveEndpoint(const utf_string& protocol, const utf_string& endpoint) override;

    // The work that serves the endpoint, or null.
    std::shared_ptr<IpcServerWork> FindEndpoint(const utf_string& endpoint);

private:
    ywCore::manualresetevent m_stopEvent;
    ywCore::ThreadpoolDynamic m_pool;
    std::recursive_mutex m_lock;
    EndpointMap_t m_endpoints;
    bool m_stopped = false;
    const utf_string m_protocolName;
    const IpcServerWork::Services_t m_services;
};
