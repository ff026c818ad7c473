#include "Agent.Service.Lib/connections/AgentClientWork.h"

#include <utility>

#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "core/logging/ScopeTracer.h"

AgentClientWork::AgentClientWork(TaskExecuter& executer, const utf_string& clientDeviceId,
                                 manufactureAsyncClient_fn manufacture)
    : AsyncRpcClientLoopImpl(clientDeviceId),
      m_executer(executer),
      m_manufacture(std::move(manufacture)) {
    YW_SCOPE_TRACE(ywCore::logger::verbose);
}

AgentClientWork::~AgentClientWork() {
    // The function may hold what the base's members depend on: it goes
    // first.
    m_manufacture = nullptr;
}

std::int64_t AgentClientWork::GetClientPoll_ms() {
    return m_executer.ClientPoll_ms();
}

std::int64_t AgentClientWork::GetReconnectTimeout_ms() {
    return m_executer.ReconnectTimeout_ms();
}

ywAsyncRpcCommon::QueueProcessor& AgentClientWork::GetQueueProcessor() {
    return m_executer.GetAsyncClientQueueProcessor();
}

AgentClientWork::ManufactureResult_t AgentClientWork::ManufactureAsyncClient() {
    const utf_string deviceId = GetDeviceID();
    const ywCore::event_handle_t shutdown = GetShutdownEvent();
    const auto pollMs = static_cast<DWORD>(GetClientPoll_ms());
    return m_manufacture(pollMs, shutdown, deviceId);
}

void AgentClientWork::DisposeFailedClient(
    const ywAsyncRpcCommon::IAsyncExchangeClient_ptr_t& client) {
    m_executer.GetDeferredErrorClients().Submit(client, m_executer.DeferConnectionTimeout_s());
}
