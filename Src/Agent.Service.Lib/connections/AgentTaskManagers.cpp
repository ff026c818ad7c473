#include "Agent.Service.Lib/connections/AgentTaskManagers.h"

#include <memory>

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/base/PerformanceCounter.h"
#include "Agent.Service.Lib/connections/IConnectionHost.h"
#include "Agent.Service.Lib/connections/RegisterTaskHandler.h"
#include "Agent.Service.Lib/routing/AgentTaskHandlerBase.h"
#include "AsyncRpcCommon/processors/PrintEvent.h"

using ywAsyncRpcCommon::ClientInfo_t;
using ywAsyncRpcCommon::IReceivedTaskCallback_ptr_t;
using ywAsyncRpcCommon::QueueProcessor;
using ywAsyncRpcCommon::SessionResult_t;
using ywAsyncRpcCommon::TaskManager;
namespace names = AgentTaskHandlerNames;

namespace {

// The factories hand the handler the task manager that received the task
// and the sender's device ID as the transport gave them: the handler base
// decides the message's origin from these two, never from the handler name
// the sender chose.
template <class Handler>
IReceivedTaskCallback_ptr_t MakeAgentHandler(TaskManager* taskManager, const utf_string& deviceId,
                                             const utf_string& taskId) {
    return std::make_shared<Handler>(IConnectionHost::Agent().GetAgentState(), taskManager,
                                     deviceId, taskId);
}

IReceivedTaskCallback_ptr_t MakeRegisterHandler(TaskManager* taskManager,
                                                const utf_string& deviceId,
                                                const utf_string& taskId) {
    return std::make_shared<RegisterTaskHandler>(taskManager, deviceId, taskId);
}

bool IsServerDevice(const utf_string& deviceId) {
    return IConnectionHost::Agent().IsAmsSuffixDeviceId(deviceId);
}

}  // namespace

// --- AsyncTaskManager

AsyncTaskManager::AsyncTaskManager(QueueProcessor* processor, ywCore::ICommandScheduler* scheduler)
    : TaskManager(processor, scheduler) {
    AsyncTaskManager::RegisterTaskHandlers();
}

AsyncTaskManager::~AsyncTaskManager() {
    DetachEvents();
}

void AsyncTaskManager::RegisterTaskHandlers() {
    RegisterDefaultHandlers();
    AddTaskHandler(names::kServerToAgent, &MakeAgentHandler<AMS2AgentTaskHandler>);
    AddTaskHandler(names::kRegisterTask, &MakeRegisterHandler);
}

void AsyncTaskManager::OnSendComplete(QueueProcessor& /*processor*/, const utf_string& /*deviceId*/,
                                      const SessionResult_t& /*result*/) {
    PerformanceCounter::instance()->OnExchangeSent();
}

void AsyncTaskManager::OnReceiveComplete(QueueProcessor& /*processor*/,
                                         const utf_string& /*deviceId*/,
                                         const SessionResult_t& /*result*/) {
    PerformanceCounter::instance()->OnExchangeReceived();
}

void AsyncTaskManager::OnClientDisconnect(QueueProcessor& processor, const utf_string& deviceId,
                                          const ClientInfo_t& info) {
    IConnectionHost::Agent().OnAmsDisconnected(deviceId);
    ywAsyncRpcCommon::QueueProcessorPrintEvent(__PRETTY_FUNCTION__, false, false)
        .OnClientDisconnect(processor, deviceId, info);
}

void AsyncTaskManager::OnClientConnect(QueueProcessor& processor, const utf_string& deviceId,
                                       const ClientInfo_t& info) {
    IConnectionHost::Agent().OnAmsConnected(deviceId);
    ywAsyncRpcCommon::QueueProcessorPrintEvent(__PRETTY_FUNCTION__, false, false)
        .OnClientConnect(processor, deviceId, info);
}

// --- SyncTaskManager

SyncTaskManager::SyncTaskManager(QueueProcessor* processor, ywCore::ICommandScheduler* scheduler)
    : TaskManager(processor, scheduler) {
    SyncTaskManager::RegisterTaskHandlers();
}

SyncTaskManager::~SyncTaskManager() {
    DetachEvents();
}

void SyncTaskManager::RegisterTaskHandlers() {
    RegisterDefaultHandlers();
    AddTaskHandler(names::kPluginToAgent, &MakeAgentHandler<Plugin2AgentTaskHandler>);
    AddTaskHandler(names::kServerToAgent, &MakeAgentHandler<AMS2AgentTaskHandler>);
    AddTaskHandler(names::kRegisterTask, &MakeRegisterHandler);
}

void SyncTaskManager::OnSendComplete(QueueProcessor& /*processor*/, const utf_string& deviceId,
                                     const SessionResult_t& /*result*/) {
    if (IsServerDevice(deviceId)) PerformanceCounter::instance()->OnExchangeSent();
}

void SyncTaskManager::OnReceiveComplete(QueueProcessor& /*processor*/, const utf_string& deviceId,
                                        const SessionResult_t& /*result*/) {
    if (IsServerDevice(deviceId)) PerformanceCounter::instance()->OnExchangeReceived();
}

void SyncTaskManager::OnClientDisconnect(QueueProcessor& processor, const utf_string& deviceId,
                                         const ClientInfo_t& info) {
    if (IsServerDevice(deviceId)) IConnectionHost::Agent().OnAmsDisconnected(deviceId);
    ywAsyncRpcCommon::QueueProcessorPrintEvent(__PRETTY_FUNCTION__, false, false)
        .OnClientDisconnect(processor, deviceId, info);
}

void SyncTaskManager::OnClientConnect(QueueProcessor& processor, const utf_string& deviceId,
                                      const ClientInfo_t& info) {
    if (IsServerDevice(deviceId)) IConnectionHost::Agent().OnAmsConnected(deviceId);
    ywAsyncRpcCommon::QueueProcessorPrintEvent(__PRETTY_FUNCTION__, false, false)
        .OnClientConnect(processor, deviceId, info);
}
