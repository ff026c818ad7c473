#include "Agent.Service.Lib/connections/SyncServerQueueProcessor.h"

#include "Agent.Service.Lib/connections/IConnectionHost.h"
#include "AsyncRpcCommon/message/DeviceId.h"
#include "AsyncRpcCommon/queues/SessionQueue.h"
#include "Provision.Client.Lib/base/ExecutionMode.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskManager.h"
#include "core/logging/logsite.h"
#include "core/text/lessiPred.h"

namespace {

// The pool of the processor's command scheduler.
constexpr int kMinThreads = 2;
constexpr int kMaxThreads = 32;
constexpr int kQueueLimit = 2147483647;

std::size_t Kbps(long limit) {
    return limit > 0 ? static_cast<std::size_t>(limit) : 0;
}

}  // namespace

SyncServerQueueProcessor::SyncServerQueueProcessor(IConnectionHost& host)
    : ServerQueueProcessorImpl("SyncQP", kMinThreads, kMaxThreads, kQueueLimit),
      m_host(&host) {
    Start();
}

SyncServerQueueProcessor::~SyncServerQueueProcessor() {
    StopProcessorThread(kDestructorStopMs);
}

void SyncServerQueueProcessor::ProcessSyncCall(
    ywAsyncRpcCommon::ServerManifestExchangeData_t& data,
    const ywAsyncRpcCommon::RpcCallContext_ptr_t& context) {
    bool provisioning = m_host->ExecutionMode() == ProvisionClientLib::kExecutionModeProvision;
    if (!provisioning && ProvisionClientLib::ProvisionTaskExecuter::instance()->IsStarted()) {
        // The suffix starts at the first dot: "a.b.YWPROV" is no
        // provisioning client.
        provisioning = zv::string::iequal(ywAsyncRpcCommon::GetDeviceIDSuffix(data.GetDeviceId()),
                                          ywAsyncRpcCommon::kProvisioningDeviceSuffix);
    }
    if (provisioning) {
        ProvisionClientLib::ProvisionQueueProcessor::instance()->ProcessSyncCall(data, context);
        return;
    }
    ServerQueueProcessorImpl::ProcessSyncCall(data, context);
}

ywAsyncRpcCommon::SessionQueue_ptr_t SyncServerQueueProcessor::CreateSendQueue(
    const utf_string& deviceId) {
    auto queue = ServerQueueProcessorImpl::CreateSendQueue(deviceId);
    const long limit = m_host->BandwidthOut_KBpS();
    if (queue && limit > 0) {
        queue->SetBandwidth(Kbps(limit), true);
        queue->SetDataEvent(GetStopEvent());
    }
    return queue;
}

ywAsyncRpcCommon::SessionQueue_ptr_t SyncServerQueueProcessor::CreateReceiveQueue(
    const utf_string& deviceId) {
    auto queue = ServerQueueProcessorImpl::CreateReceiveQueue(deviceId);
    const long limit = m_host->BandwidthIn_KBpS();
    if (queue && limit > 0) {
        queue->SetBandwidth(Kbps(limit), true);
        queue->SetDataEvent(GetStopEvent());
    }
    return queue;
}

std::size_t SyncServerQueueProcessor::ResetQueueSettings() {
    ConnectedClients_t clients;
    GetConnectedClients(clients);
    const long in = m_host->BandwidthIn_KBpS();
    const long out = m_host->BandwidthOut_KBpS();
    for (const auto& client : clients) {
        const utf_string& deviceId = client.first;
        for (const auto& queueLimit : {std::make_pair(GetSendQueue(deviceId), out),
                                       std::make_pair(GetReceiveQueue(deviceId), in)}) {
            const auto& queue = queueLimit.first;
            if (!queue) continue;
            queue->SetBandwidth(Kbps(queueLimit.second), true);
            if (!queue->HasDataEvent()) queue->SetDataEvent(GetStopEvent());
        }
        YW_LOG_INFO << "deviceID [" << deviceId << "], bandwidth In [" << in << "], bandwidth Out ["
                    << out << "]";
    }
    return clients.size();
}
