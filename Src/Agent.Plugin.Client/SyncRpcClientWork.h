#pragma once
// The plug-in's end of the agent channel: the thread work that runs the
// synchronous polling loop over an exchange client for the IPC protocol of
// the plug-in's command line. It runs until the pool that runs it stops;
// the poll times are the executer's, read on every cycle.
#include <memory>

#include "AsyncRpcCommon/processors/SyncRpcClientLoopImpl.h"
#include "core/base/types.h"
#include "core/security/credential.h"
#include "core/threading/threadwork.h"

namespace ZorvikAgentPluginClientImpl {

class SyncRpcClientWork : public ywCore::threadwork,
                          public ywAsyncRpcCommon::SyncRpcClientLoopImpl {
public:
    static constexpr const char* kDefaultIpcProtocol = "ipc_mq_v1";
    // The retry step and the limit of every send and receive.
    static constexpr long kShortTimeoutMs = 1000;
    static constexpr long kLongTimeoutMs = 300000;

    // Always made as a shared object: the exchange clients it makes reach
    // it through a weak reference.
    SyncRpcClientWork(const utf_string& endpoint, std::unique_ptr<ywCore::credential> credential);
    ~SyncRpcClientWork() override;

    // Once, before the work is queued; an empty protocol is "ipc_mq_v1".
    void Setup(const utf_string& clientId, const utf_string& serverId,
               const utf_string& ipcProtocol);

    // Runs the loop.
    void execute() override;

    // True once the pool that runs the work no longer runs.
    bool IsStopRequested() override;
    // The shutdown event of the pool that runs the work.
    ywCore::event_handle_t GetStopEvent() override;
    utf_string GetClientId() override;
    utf_string GetServerId() override;
    // "ncalrpc:" + endpoint: how the loop's lines name the connection.
    virtual utf_string GetLogId();
    // A new exchange client for the client ID; an unsupported protocol
    // throws w32_exception 6, a socket that cannot be reached the connect's
    // error.
    virtual ywAsyncRpcCommon::ISyncExchangeClient_ptr_t ManufactureIpcClient();
    // The process's client queue processor.
    ywAsyncRpcCommon::QueueProcessor& GetQueueProcessor() override;
    // The executer's settings, as magnitudes.
    DWORD GetClientPoll_ms() override;
    DWORD GetClientShortPoll_ms() override;

    // The loop's names for two of the above.
    utf_string GetDisplayId() override { return GetLogId(); }
    ywAsyncRpcCommon::ISyncExchangeClient_ptr_t ManufactureClient() override {
        return ManufactureIpcClient();
    }

    const utf_string& GetIpcProtocol() const { return m_ipcProtocol; }

    // Tests only: the long time-out of the exchange clients made from now on
    // (0: kLongTimeoutMs again), for test programs that cannot wait minutes
    // for a reply that never comes.
    static void SetLongTimeoutForTests(long ms);

private:
    const utf_string m_endpoint;
    const std::unique_ptr<ywCore::credential> m_credential;
    utf_string m_clientId;
    utf_string m_serverId;
    utf_string m_ipcProtocol;
};

}  // namespace ZorvikAgentPluginClientImpl
