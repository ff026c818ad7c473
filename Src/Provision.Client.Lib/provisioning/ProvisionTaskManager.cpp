#include "Provision.Client.Lib/provisioning/ProvisionTaskManager.h"

#include <utility>

#include "AsyncRpcCommon/processors/PrintEvent.h"
#include "AsyncRpcCommon/queues/SessionQueue.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskHandler.h"

namespace ProvisionClientLib {

namespace {

constexpr int kMinThreads = 1;
constexpr int kMaxThreads = 32;
constexpr int kQueueLimit = 2147483647;

void Throttle(const ywAsyncRpcCommon::SessionQueue_ptr_t& queue, long limit,
              const ywCore::event_handle_t& dataEvent) {
    if (!queue || limit <= 0) return;
    queue->SetBandwidth(static_cast<std::size_t>(limit), true);
    queue->SetDataEvent(dataEvent);
}

// The handler of a server's provisioning task of a ProvisionTaskManager,
// which reports to that task manager's attempt.
ywAsyncRpcCommon::IReceivedTaskCallback_ptr_t MakeHandler(
    ywAsyncRpcCommon::TaskManager* taskManager, const utf_string& deviceId,
    const utf_string& taskId) {
    const auto* provisioning = dynamic_cast<const ProvisionTaskManager*>(taskManager);
    return MakeProvisionTaskHandler(
        taskManager, deviceId, taskId,
        provisioning ? provisioning->GetAttempt() : ProvisionAttempt_wptr_t());
}

}  // namespace

// --- ProvisionQueueProcessor

ProvisionQueueProcessor::ProvisionQueueProcessor()
    : ServerQueueProcessorImpl("ProvQP", kMinThreads, kMaxThreads, kQueueLimit) {
    Start();
}

ProvisionQueueProcessor::~ProvisionQueueProcessor() {
    StopProcessorThread(kDestructorStopMs);
}

ywAsyncRpcCommon::SessionQueue_ptr_t ProvisionQueueProcessor::CreateSendQueue(
    const utf_string& deviceId) {
    auto queue = ServerQueueProcessorImpl::CreateSendQueue(deviceId);
    Throttle(queue, m_sendBandwidth.load(), GetStopEvent());
    return queue;
}

ywAsyncRpcCommon::SessionQueue_ptr_t ProvisionQueueProcessor::CreateReceiveQueue(
    const utf_string& deviceId) {
    auto queue = ServerQueueProcessorImpl::CreateReceiveQueue(deviceId);
    Throttle(queue, m_receiveBandwidth.load(), GetStopEvent());
    return queue;
}

void ProvisionQueueProcessor::SetBandwidths(long send, long receive) {
    m_sendBandwidth.store(send);
    m_receiveBandwidth.store(receive);
}

// --- ProvisionTaskManager

ProvisionTaskManager::ProvisionTaskManager(ywAsyncRpcCommon::QueueProcessor* processor,
                                           ywCore::ICommandScheduler* scheduler,
                                           ProvisionAttempt_wptr_t attempt)
    : TaskManager(processor, scheduler), m_attempt(std::move(attempt)) {
    ProvisionTaskManager::RegisterTaskHandlers();
}

ProvisionTaskManager::~ProvisionTaskManager() {
    DetachEvents();
}

void ProvisionTaskManager::RegisterTaskHandlers() {
    RegisterDefaultHandlers();
    AddTaskHandler(kProvisionTaskHandlerName, &MakeHandler);
}

void ProvisionTaskManager::OnClientDisconnect(ywAsyncRpcCommon::QueueProcessor& processor,
                                              const utf_string& deviceId,
                                              const ywAsyncRpcCommon::ClientInfo_t& info) {
    ywAsyncRpcCommon::QueueProcessorPrintEvent(__PRETTY_FUNCTION__, false, false)
        .OnClientDisconnect(processor, deviceId, info);
}

void ProvisionTaskManager::OnClientConnect(ywAsyncRpcCommon::QueueProcessor& processor,
                                           const utf_string& deviceId,
                                           const ywAsyncRpcCommon::ClientInfo_t& info) {
    ywAsyncRpcCommon::QueueProcessorPrintEvent(__PRETTY_FUNCTION__, false, false)
        .OnClientConnect(processor, deviceId, info);
}

}  // namespace ProvisionClientLib
