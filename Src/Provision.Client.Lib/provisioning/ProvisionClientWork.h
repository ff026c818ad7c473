#pragma once
// The provisioning client loop: the reconnecting loop with the provisioning
// executer's poll and reconnect times, the provisioning queue processor,
// failures reported to the executer, provisioning websocket clients made
// from the executer's current target, and failed clients handed to the
// executer's deferred error clients.
#include <cstdint>

#include "Provision.Client.Lib/websocket/AsyncRpcClientLoop.h"
#include "core/base/types.h"

namespace ProvisionClientLib {

class ProvisionTaskExecuter;

class ProvisionClientWork : public AsyncRpcClientLoopImpl {
public:
    ProvisionClientWork(ProvisionTaskExecuter& executer, const utf_string& clientId);
    ~ProvisionClientWork() override;

    ProvisionClientWork(const ProvisionClientWork&) = delete;
    ProvisionClientWork& operator=(const ProvisionClientWork&) = delete;

    // Read from the executer at every use.
    std::int64_t GetClientPoll_ms() override;
    std::int64_t GetReconnectTimeout_ms() override;
    ywAsyncRpcCommon::QueueProcessor& GetQueueProcessor() override;

protected:
    // Records the failure in the executer (its provision error event).
    void OnException(const utf_char* operation, HRESULT code,
                     se_exception_initializer* guard) override;
    // A started provisioning websocket client for the executer's current
    // target, also held by the executer's deferred error clients for the
    // new-client delay. Without websockets (priority below 1), or when
    // making or starting the client fails: w32_exception 6 "Failed to
    // provision; error=<code>; <text>.".
    ManufactureResult_t ManufactureAsyncClient() override;
    // Held by the executer's deferred error clients for the client dispose
    // delay.
    void DisposeFailedClient(const ywAsyncRpcCommon::IAsyncExchangeClient_ptr_t& client) override;

private:
    ProvisionTaskExecuter& m_executer;
};

}  // namespace ProvisionClientLib
