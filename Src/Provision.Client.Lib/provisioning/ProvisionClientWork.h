#pragma once
// The provisioning client loop: the reconnecting loop with the provisioning
// attempt's poll and reconnect times, the provisioning queue processor,
// failures reported to the attempt, provisioning websocket clients made
// from the attempt's current target, and failed clients handed to the
// attempt's deferred error clients.
#include <cstdint>

#include "Provision.Client.Lib/websocket/AsyncRpcClientLoop.h"
#include "core/base/types.h"

namespace ProvisionClientLib {

class IProvisionAttempt;

class ProvisionClientWork : public AsyncRpcClientLoopImpl {
public:
    // The attempt outlives the loop.
    ProvisionClientWork(IProvisionAttempt& attempt, const utf_string& clientId);
    ~ProvisionClientWork() override;

    ProvisionClientWork(const ProvisionClientWork&) = delete;
    ProvisionClientWork& operator=(const ProvisionClientWork&) = delete;

    // Read from the attempt at every use.
    std::int64_t GetClientPoll_ms() override;
    std::int64_t GetReconnectTimeout_ms() override;
    ywAsyncRpcCommon::QueueProcessor& GetQueueProcessor() override;

protected:
    // Records the failure in the attempt (its provision error event).
    void OnException(const utf_char* operation, HRESULT code,
                     se_exception_initializer* guard) override;
    // A started provisioning websocket client for the attempt's current
    // target, also held by the attempt's deferred error clients for the
    // new-client delay. Without websockets (priority below 1), or when
    // making or starting the client fails: w32_exception 6 "Failed to
    // provision; error=<code>; <text>.".
    ManufactureResult_t ManufactureAsyncClient() override;
    // Held by the attempt's deferred error clients for the client dispose
    // delay.
    void DisposeFailedClient(const ywAsyncRpcCommon::IAsyncExchangeClient_ptr_t& client) override;

private:
    IProvisionAttempt& m_attempt;
};

}  // namespace ProvisionClientLib
