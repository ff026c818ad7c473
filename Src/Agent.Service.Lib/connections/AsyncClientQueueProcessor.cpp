#include "Agent.Service.Lib/connections/AsyncClientQueueProcessor.h"

#include "Agent.Service.Lib/connections/IConnectionHost.h"
#include "AsyncRpcCommon/queues/SessionQueue.h"
#include "core/logging/logsite.h"

AsyncClientQueueProcessor::AsyncClientQueueProcessor(IConnectionHost& host)
    : ClientQueueProcessorImpl("AsyncClientQP"), m_host(&host) {
    QueueProcessor::Start();
}

AsyncClientQueueProcessor::~AsyncClientQueueProcessor() {
    // Stopped here, while the overrides still belong to this object.
    StopProcessorThread(kDestructorStopMs);
}

void AsyncClientQueueProcessor::ApplyBandwidth(const ywAsyncRpcCommon::SessionQueue_ptr_t& queue,
                                               long limit, bool alwaysStopEvent) {
    if (!queue) return;
    const std::size_t kbps = limit > 0 ? static_cast<std::size_t>(limit) : 0;
    if (kbps == 0 && !alwaysStopEvent) return;
    queue->SetBandwidth(kbps, true);
    if (!queue->HasDataEvent()) queue->SetDataEvent(GetStopEvent());
}

ywAsyncRpcCommon::SessionQueue_ptr_t AsyncClientQueueProcessor::CreateSendQueue(
    const utf_string& deviceId) {
    auto queue = ClientQueueProcessorImpl::CreateSendQueue(deviceId);
    ApplyBandwidth(queue, m_host->BandwidthOut_KBpS(), false);
    return queue;
}

ywAsyncRpcCommon::SessionQueue_ptr_t AsyncClientQueueProcessor::CreateReceiveQueue(
    const utf_string& deviceId) {
    auto queue = ClientQueueProcessorImpl::CreateReceiveQueue(deviceId);
    ApplyBandwidth(queue, m_host->BandwidthIn_KBpS(), false);
    return queue;
}

std::size_t AsyncClientQueueProcessor::ResetQueueSettings() {
    ConnectedClients_t clients;
    GetConnectedClients(clients);
    const long in = m_host->BandwidthIn_KBpS();
    const long out = m_host->BandwidthOut_KBpS();
    for (const auto& client : clients) {
        const utf_string& deviceId = client.first;
        ApplyBandwidth(GetSendQueue(deviceId), out, true);
        ApplyBandwidth(GetReceiveQueue(deviceId), in, true);
        YW_LOG_INFO << "deviceID [" << deviceId << "], bandwidth In [" << in << "], bandwidth Out ["
                    << out << "]";
    }
    return clients.size();
}
