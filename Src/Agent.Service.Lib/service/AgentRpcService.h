#pragma once
// The agent's running service: one process-wide object with its service
// thread, which brings the agent state up, serves the plug-in IPC endpoints
// through the local RPC server, publishes the alive block, and tears all
// down again when stopped.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Agent.Service.Lib/ipc/LocalIpcServer.h"
#include "AsyncRpcCommon/service/AliveMutex.h"
#include "core/base/singleton.h"
#include "core/base/types.h"
#include "core/threading/EasyThread.h"
#include "core/threading/ResetEvents.h"

namespace http {
namespace server3 {
class server;
}  // namespace server3
}  // namespace http

using HttpServerPtr_t = std::shared_ptr<http::server3::server>;

class IAgentRpcService {
public:
    virtual ~IAgentRpcService() = default;
    virtual void Start(bool interactive, DWORD timeoutMs) = 0;
    virtual DWORD Stop(DWORD timeoutMs) = 0;
    virtual DWORD Wait(DWORD timeoutMs) = 0;
    virtual void SetDeviceIdOverride(utf_string deviceId) = 0;
    virtual void DisablePluginKilling() = 0;
    virtual void AddIpcEndpoint(const utf_string& protocol, const utf_string& endpoint) = 0;
    virtual bool RemoveIpcEndpoint(const utf_string& protocol, const utf_string& endpoint) = 0;
    virtual utf_string GetLrpcEndpoint() = 0;
    virtual void SelfStop() = 0;
    virtual bool StartHttpServer() = 0;
    virtual void StopHttpServer() = 0;
    virtual HttpServerPtr_t SetHttpServer(HttpServerPtr_t server) = 0;
};

class AgentRpcServiceBase : public IAgentRpcService {
public:
    // The window in which the alive block is retried while an earlier
    // owner still runs.
    static constexpr DWORD kAliveMutexWindowMs = 30000;

    AgentRpcServiceBase();
    ~AgentRpcServiceBase() override;

    void Start(bool interactive, DWORD timeoutMs) override;
    DWORD Stop(DWORD timeoutMs) override;
    DWORD Wait(DWORD timeoutMs) override;
    void SetDeviceIdOverride(utf_string deviceId) override;
    void DisablePluginKilling() override;
    void AddIpcEndpoint(const utf_string& protocol, const utf_string& endpoint) override;
    bool RemoveIpcEndpoint(const utf_string& protocol, const utf_string& endpoint) override;
    utf_string GetLrpcEndpoint() override { return m_lrpcEndpoint; }
    void SelfStop() override;
    bool StartHttpServer() override;
    void StopHttpServer() override;
    HttpServerPtr_t SetHttpServer(HttpServerPtr_t server) override;

    virtual void ProcessCommandLine();
    virtual void ProcessConfig();
    virtual void StartRpcServer();
    virtual void StopRpcServer();
    virtual void StopCommon(DWORD waitMs, HRESULT* result);
    virtual void StartCommon(DWORD waitMs, HRESULT* result);
    virtual void StopImpl();
    virtual utf_string GetMutexName() const;
    virtual void CreateAliveMutex(DWORD unused, DWORD retryMs, std::function<void()> onRetry);
    virtual RpcServerPtr_t GetRpcServer();
    virtual HttpServerPtr_t GetHttpServer();
    virtual RpcServerPtr_t SetRpcServer(RpcServerPtr_t server);
    virtual RpcServerPtr_t MakeRpcServer() const;
    virtual void AddRpcServers(RpcServers_t& servers) const;

    // Tests only: a shorter retry window for the alive block.
    void SetAliveMutexWindowForTests(DWORD ms) { m_aliveWindowMs = ms; }
    bool IsStopRequested() const { return m_stopRequested.load() != 0; }

protected:
    class MyThread : public ywCore::EasyThreadImpl {
    public:
        explicit MyThread(AgentRpcServiceBase* owner) : m_owner(owner) {}
        ~MyThread() override;
        using EasyThreadImpl::GetShutdownEvent;

    protected:
        void Run() override { m_owner->ProcessCommandLine(); }
        utf_string GetThreadName() override { return "AgentRpcServiceBase"; }

    private:
        AgentRpcServiceBase* m_owner;
    };

    void WorkImpl();
    // The first error of a start that failed, kept for Start to show; the
    // later ones it caused are left out.
    void RecordStartFailure(DWORD code, const utf_string& text);
    utf_string TakeStartFailure();

    std::atomic<std::int64_t> m_stopRequested{0};
    std::mutex m_startFailureLock;
    utf_string m_startFailure;
    std::recursive_mutex m_stopLock;
    std::recursive_mutex m_serverLock;
    RpcServerPtr_t m_rpcServer;
    HttpServerPtr_t m_httpServer;
    MyThread m_thread;
    utf_string m_lrpcEndpoint;
    std::shared_ptr<ywAsyncRpcCommon::AliveMutex> m_aliveMutex;
    ywCore::manualresetevent m_started;
    utf_string m_deviceIdOverride;
    std::atomic<std::int64_t> m_pluginKillingDisabled{0};
    std::atomic<DWORD> m_aliveWindowMs{kAliveMutexWindowMs};
};

// The flavour that serves plug-ins over local IPC.
class AgentRpcServiceIpc : public AgentRpcServiceBase {
public:
    AgentRpcServiceIpc();
    ~AgentRpcServiceIpc() override;
    void ProcessCommandLine() override;
};

// The process-wide service object; forwards every call to its one
// implementation.
class AgentRpcService : public IAgentRpcService, public ywCore::singleton<AgentRpcService> {
public:
    ~AgentRpcService() override;

    // "YWA" and the device ID without its dashes when it is a UUID text,
    // else a new random UUID's.
    static utf_string EpFromDeviceID(const utf_string& deviceId);

    void Start(bool interactive, DWORD timeoutMs) override {
        m_impl->Start(interactive, timeoutMs);
    }
    DWORD Stop(DWORD timeoutMs) override { return m_impl->Stop(timeoutMs); }
    DWORD Wait(DWORD timeoutMs) override { return m_impl->Wait(timeoutMs); }
    void SetDeviceIdOverride(utf_string deviceId) override {
        m_impl->SetDeviceIdOverride(deviceId);
    }
    void DisablePluginKilling() override { m_impl->DisablePluginKilling(); }
    void AddIpcEndpoint(const utf_string& protocol, const utf_string& endpoint) override {
        m_impl->AddIpcEndpoint(protocol, endpoint);
    }
    bool RemoveIpcEndpoint(const utf_string& protocol, const utf_string& endpoint) override {
        return m_impl->RemoveIpcEndpoint(protocol, endpoint);
    }
    utf_string GetLrpcEndpoint() override { return m_impl->GetLrpcEndpoint(); }
    void SelfStop() override { m_impl->SelfStop(); }
    bool StartHttpServer() override { return m_impl->StartHttpServer(); }
    void StopHttpServer() override { m_impl->StopHttpServer(); }
    HttpServerPtr_t SetHttpServer(HttpServerPtr_t server) override {
        return m_impl->SetHttpServer(std::move(server));
    }
    AgentRpcServiceBase& Impl() { return *m_impl; }

protected:
    AgentRpcService();
    friend class ywCore::singleton<AgentRpcService>;

private:
    std::unique_ptr<AgentRpcServiceBase> m_impl;
};
