#include "Agent.Service.Lib/connections/AgentClientWork.h"

#include <utility>

#include "Agent.Service.Lib/connections/AsyncClientQueueProcessor.h"
#include "Agent.Service.Lib/connections/IConnectionHost.h"
#include "Provision.Client.Lib/websocket/DeferredErrorClients.h"
#include "core/logging/ScopeTracer.h"

AgentClientWork::AgentClientWork(IConnectionHost& host, const utf_string& clientDeviceId,
                                 manufactureAsyncClient_fn manufacture)
    : AsyncRpcClientLoopImpl(clientDeviceId), m_host(host), m_manufacture(std::move(manufacture)) {
    YW_SCOPE_TRACE(ywCore::logger::verbose);
}

AgentClientWork::~AgentClientWork() {
    // The function may hold what the base's members depend on: it goes
    // first.
    m_manufacture = nullptr;
}

std::int64_t AgentClientWork::GetClientPoll_ms() {
    return m_host.ClientPoll_ms();
}

std::int64_t AgentClientWork::GetReconnectTimeout_ms() {
    return m_host.ReconnectTimeout_ms();
}

ywAsyncRpcCommon::QueueProcessor& AgentClientWork::GetQueueProcessor() {
    return m_host.GetAsyncClientQueueProcessor();
}

AgentClientWork::ManufactureResult_t AgentClientWork::ManufactureAsyncClient() {
    const utf_string deviceId = GetDeviceID();
    const ywCore::event_handle_t shutdown = GetShutdownEvent();
    const auto pollMs = static_cast<DWORD>(GetClientPoll_ms());
    return m_manufacture(pollMs, shutdown, deviceId);
}

void AgentClientWork::DisposeFailedClient(
    const ywAsyncRpcCommon::IAsyncExchangeClient_ptr_t& client) {
    m_host.GetDeferredErrorClients().Submit(client, m_host.DeferConnectionTimeout_s());
}
