#pragma once
// The agent's client loop for one server hub: the reconnecting loop with
// the agent's poll and reconnect times, its client queue processor, a
// manufacture function that makes the hub's clients, and the agent's
// deferred clients for the clients the loop gives up.
#include <cstdint>
#include <functional>

#include "Provision.Client.Lib/websocket/AsyncRpcClientLoop.h"
#include "core/base/types.h"
#include "core/threading/ResetEvents.h"

class IConnectionHost;

class AgentClientWork : public ProvisionClientLib::AsyncRpcClientLoopImpl {
public:
    // Given the poll interval (ms), the shutdown event and the client device
    // ID: a started client with its server ID and target, or an empty result
    // when none can be made now.
    using manufactureAsyncClient_fn =
        std::function<ManufactureResult_t(DWORD, ywCore::event_handle_t, const utf_string&)>;

    AgentClientWork(IConnectionHost& host, const utf_string& clientDeviceId,
                    manufactureAsyncClient_fn manufacture);
    ~AgentClientWork() override;

    AgentClientWork(const AgentClientWork&) = delete;
    AgentClientWork& operator=(const AgentClientWork&) = delete;

    // Read from the agent's settings at every use.
    std::int64_t GetClientPoll_ms() override;
    std::int64_t GetReconnectTimeout_ms() override;
    ywAsyncRpcCommon::QueueProcessor& GetQueueProcessor() override;

protected:
    // The manufacture function with the poll interval, the shutdown event of
    // the pool that runs the loop and the loop's device ID; an empty function
    // throws std::bad_function_call.
    ManufactureResult_t ManufactureAsyncClient() override;
    // The agent's deferred clients keep the client for the configured
    // DeferConnectionTimeout_s before it is released.
    void DisposeFailedClient(const ywAsyncRpcCommon::IAsyncExchangeClient_ptr_t& client) override;

private:
    IConnectionHost& m_host;
    manufactureAsyncClient_fn m_manufacture;
};
