#include "Agent.Service.Lib/connections/SyncServerQueueProcessor.h"

#include "Agent.Service.Lib/connections/IConnectionHost.h"
#include "Agent.Service.Lib/connections/QueueBandwidth.h"
#include "AsyncRpcCommon/message/DeviceId.h"
#include "AsyncRpcCommon/queues/SessionQueue.h"
#include "Provision.Client.Lib/base/ExecutionMode.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskManager.h"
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
    : ServerQueueProcessorImpl("SyncQP", kMinThreads, kMaxThreads, kQueueLimit), m_host(&host) {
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
    return ResetQueueBandwidth(*this, m_host->BandwidthIn_KBpS(), m_host->BandwidthOut_KBpS());
}
