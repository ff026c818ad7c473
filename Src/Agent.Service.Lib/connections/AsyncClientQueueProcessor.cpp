#include "Agent.Service.Lib/connections/AsyncClientQueueProcessor.h"

#include "Agent.Service.Lib/connections/IConnectionHost.h"
#include "Agent.Service.Lib/connections/QueueBandwidth.h"
#include "AsyncRpcCommon/queues/SessionQueue.h"

AsyncClientQueueProcessor::AsyncClientQueueProcessor(IConnectionHost& host)
    : ClientQueueProcessorImpl("AsyncClientQP"), m_host(&host) {
    QueueProcessor::Start();
}

AsyncClientQueueProcessor::~AsyncClientQueueProcessor() {
    // Stopped here, while the overrides still belong to this object.
    StopProcessorThread(kDestructorStopMs);
}

void AsyncClientQueueProcessor::ApplyBandwidth(const ywAsyncRpcCommon::SessionQueue_ptr_t& queue,
                                               long limit) {
    if (!queue || limit <= 0) return;
    const auto kbps = static_cast<std::size_t>(limit);
    queue->SetBandwidth(kbps, true);
    if (!queue->HasDataEvent()) queue->SetDataEvent(GetStopEvent());
}

ywAsyncRpcCommon::SessionQueue_ptr_t AsyncClientQueueProcessor::CreateSendQueue(
    const utf_string& deviceId) {
    auto queue = ClientQueueProcessorImpl::CreateSendQueue(deviceId);
    ApplyBandwidth(queue, m_host->BandwidthOut_KBpS());
    return queue;
}

ywAsyncRpcCommon::SessionQueue_ptr_t AsyncClientQueueProcessor::CreateReceiveQueue(
    const utf_string& deviceId) {
    auto queue = ClientQueueProcessorImpl::CreateReceiveQueue(deviceId);
    ApplyBandwidth(queue, m_host->BandwidthIn_KBpS());
    return queue;
}

std::size_t AsyncClientQueueProcessor::ResetQueueSettings() {
    return ResetQueueBandwidth(*this, m_host->BandwidthIn_KBpS(), m_host->BandwidthOut_KBpS());
}
