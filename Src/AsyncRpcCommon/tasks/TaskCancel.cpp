// Ending tasks: per task, per device and for all devices, the commands by
// which two task managers tell each other about tasks only one of them still
// holds, the periodic check that sends them, and the reactions to client
// connects and disconnects.
#include <boost/core/demangle.hpp>
#include <typeinfo>

#include "AsyncRpcCommon/message/TimeStamp.h"
#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "AsyncRpcCommon/tasks/SendTaskCallback.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "AsyncRpcCommon/tasks/TaskRecords.h"
#include "core/logging/logsite.h"

namespace ywAsyncRpcCommon {

namespace {

constexpr DWORD kCancelCode = 1;

const utf_char* PeerKind(const QueueProcessor& processor) {
    return processor.IsServer() ? "Client with device ID [" : "Server with device ID [";
}

// Ends each task of the list that is still there and belongs to exactly
// this device; a task of another device is left alone.
template <class Lookup, class End>
void ForEachTaskOfDevice(const utf_string& deviceId, const TaskManager::TaskIdList_t& taskIds,
                         const char* kind, Lookup lookup, End end) {
    if (taskIds.empty()) return;
    YW_LOG_VERBOSE << "device ID [" << deviceId << "], found [" << taskIds.size() << "] " << kind
                   << " tasks.";
    for (const auto& taskId : taskIds) {
        const auto task = lookup(taskId);
        if (!task) continue;
        const utf_string taskDevice = task->GetData().GetDeviceId();
        if (taskDevice != deviceId) {
            YW_LOG_WARN << "task ID [" << taskId << "] of device ID [" << taskDevice
                        << "] is not a task of device ID [" << deviceId << "], skipped";
            continue;
        }
        YW_LOG_VERBOSE << "device ID [" << deviceId << "], task ID [" << taskId << "]";
        end(task, taskId);
    }
}

// Calls end for the device of each task of the table that is still there.
template <class Lookup, class End>
void ForEachTaskDevice(EasySessionMgrBase& table, const char* label, Lookup lookup, End end) {
    EasySessionIdList_t taskIds;
    EasySessionMatchAll all;
    const std::size_t count = table.FindSessions(taskIds, all);
    YW_LOG_VERBOSE << label << " sessions [" << count << "]";
    for (const auto& taskId : taskIds) {
        if (const auto task = lookup(taskId)) end(task->GetData().GetDeviceId());
    }
}

}  // namespace

double TaskManager::GetCleanupInterval() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_cleanupInterval;
}

double TaskManager::SetCleanupInterval(double seconds) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const double previous = m_cleanupInterval;
    m_cleanupInterval = seconds;
    return previous;
}

double TaskManager::GetLastCheckTime() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_lastCheckTime;
}

void TaskManager::SetLastCheckTime(double moment) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_lastCheckTime = moment;
}

void TaskManager::OnClientConnectImpl(QueueProcessor& processor, const utf_string& deviceId,
                                      const ClientInfo_t& info) {
    YW_LOG_INFO << PeerKind(processor) << deviceId << "] was connected";
    OnClientConnect(processor, deviceId, info);
}

void TaskManager::OnClientDisconnectImpl(QueueProcessor& processor, const utf_string& deviceId,
                                         const ClientInfo_t& info) {
    CancelDeviceTasks(deviceId);
    YW_LOG_INFO << PeerKind(processor) << deviceId << "] was disconnected, timeout ["
                << ProcessTimeElapsed(info.time) << "] s";
    OnClientDisconnect(processor, deviceId, info);
}

void TaskManager::OnWakeupImpl(QueueProcessor&, DWORD waitResult, counter_t counter) {
    const std::size_t sendCount = m_sendTasks.GetCount();
    const std::size_t receivedCount = m_receivedTasks.GetCount();
    if (sendCount == 0 && receivedCount == 0) {
        SetLastCheckTime(ProcessTimeNow());
        return;
    }
    const double elapsed = ProcessTimeElapsed(GetLastCheckTime());
    const bool due = elapsed > GetCleanupInterval();
    YW_LOG_VERBOSE << "tasks cleanup flag [" << due << "], elapsed [" << elapsed
                   << "] s, SendTasks [" << sendCount << "], ReceivedTasks [" << receivedCount
                   << "], wait code [" << waitResult << "], counter [" << counter << "]";
    if (!due) return;
    SendCommandCheckSendTasks(false);
    SendCommandCheckReceivedTasks(false);
    SetLastCheckTime(ProcessTimeNow());
}

utf_string TaskManager::SendCommand(const utf_string& deviceId, const utf_string& command,
                                    const TaskIdList_t& taskIds) {
    CPropertyMap content{{kCommandKey, command}};
    AddResultsToPropertyMap(content, kCommandTaskIdKey, taskIds);
    const CPropertyMap properties{{kTaskHandlerProperty, kCommandHandlerName}};
    return m_queueProcessor->Send(deviceId,
                                  CreateData(deviceId, content, utf_string(), properties));
}

void TaskManager::SendCommandCheckSendTasks(bool force) {
    DevicesTasks_t devices;
    GetSendTasks(devices);
    CheckDevices(devices, force, kCommandCheckSendTasks, "SendTasks", "SendTasks",
                 [this](const utf_string& taskId) { CancelSendTask(taskId); });
}

void TaskManager::SendCommandCheckReceivedTasks(bool force) {
    DevicesTasks_t devices;
    GetReceivedTasks(devices);
    CheckDevices(devices, force, kCommandCheckReceivedTasks, "ReceivedTasks", "Received Tasks",
                 [this](const utf_string& taskId) { RemoveReceivedTask(taskId); });
}

void TaskManager::CheckDevices(const DevicesTasks_t& devices, bool force, const utf_string& command,
                               const char* commandLabel, const char* tasksLabel,
                               const std::function<void(const utf_string&)>& endLocally) {
    for (const auto& device : devices) {
        const bool connected = m_queueProcessor->IsClientConnected(device.first);
        if (!force && !connected) {
            YW_LOG_VERBOSE << "deviceID [" << device.first << "], connected status [" << 0
                           << "] - canceling [" << device.second.size() << "] " << tasksLabel;
            for (const auto& taskId : device.second) endLocally(taskId);
            continue;
        }
        const utf_string dataId = SendCommand(device.first, command, device.second);
        YW_LOG_VERBOSE << "deviceID [" << device.first << "], Submitted " << commandLabel
                       << " Check Command [" << dataId << "], connected status [" << connected
                       << "], " << tasksLabel << " [" << device.second.size() << "]";
    }
}

void TaskManager::SendTaskCancelCommand(const utf_string& deviceId, const utf_string& taskId,
                                        bool force) {
    const bool connected = m_queueProcessor->IsClientConnected(deviceId);
    if (!force && !connected) {
        YW_LOG_VERBOSE << "taskID [" << taskId << "], deviceID [" << deviceId
                       << "], ignored Cancel Command, connected status [" << 0 << "]";
        return;
    }
    const utf_string dataId = SendCommand(deviceId, kCommandCancel, TaskIdList_t{taskId});
    YW_LOG_VERBOSE << "taskID [" << taskId << "], deviceID [" << deviceId
                   << "], Submitted Cancel Command [" << dataId << "], connected status ["
                   << connected << "]";
}

void TaskManager::SendCancelResult(const utf_string& deviceId, const utf_string& taskId) {
    const utf_string message = "Cancelling: device ID [" + deviceId + "], task ID [" + taskId + "]";
    YW_LOG_VERBOSE << "device ID [" << deviceId << "], task ID [" << taskId
                   << "], connected status [" << m_queueProcessor->IsClientConnected(deviceId)
                   << "]";
    const IDataExchange_ptr_t error = BuildTaskError(deviceId, "TaskManager::SendCancelResult",
                                                     message, kCancelCode, kInfraErrorName);
    SendTaskResult(deviceId, taskId, error, true);
}

bool TaskManager::CancelReceivedTask(const utf_string& taskId) {
    if (const ReceivedTask_ptr_t task = GetReceivedTask(taskId)) {
        SendCancelResult(task->GetData().GetDeviceId(), taskId);
    } else {
        YW_LOG_VERBOSE << "task ID [" << taskId << "] was not found.";
    }
    return false;
}

void TaskManager::EndSendTask(const SendTask_ptr_t& task, const utf_string& taskId,
                              const utf_string& deviceId, const utf_string& errorContext) {
    // Cancellations of one task can meet (a disconnect during Stop, a check
    // during a disconnect): its callback gets one cancel result, not one per
    // caller.
    if (!task->BeginEnding()) {
        YW_LOG_VERBOSE << "task ID [" << taskId << "] is already being ended";
        return;
    }
    const utf_string message = SessionStatusToString(kSessionCanceled);
    const IDataExchange_ptr_t error =
        BuildTaskError(deviceId, errorContext, message, kCancelCode, kInfraErrorName);
    AddResultProperties(error, taskId, true);
    const auto entry = std::make_shared<SessionEntry_t>(error, utf_string());
    const SessionResult_t result(entry, kSessionCanceled, kCancelCode, message);
    SendTaskData& state = task->GetData();
    state.OnSessionReceived(deviceId, result, true);
    state.SetTaskCompleted();
    RemoveSendTask(taskId);
}

bool TaskManager::CancelSendTask(const utf_string& taskId) {
    if (const SendTask_ptr_t task = GetSendTask(taskId)) {
        const utf_string deviceId = task->GetData().GetDeviceId();
        YW_LOG_VERBOSE << "device ID [" << deviceId << "], task ID [" << taskId
                       << "], connected status [" << m_queueProcessor->IsClientConnected(deviceId)
                       << "]";
        EndSendTask(task, taskId, deviceId,
                    "bool ywAsyncRpcCommon::TaskManager::CancelSendTask(const utf_string&)");
    } else {
        YW_LOG_VERBOSE << "task ID [" << taskId << "] was not found.";
    }
    return false;
}

void TaskManager::CancelDeviceSendTasks(const utf_string& deviceId) {
    TaskIdList_t taskIds;
    FindSendTasks(deviceId, taskIds);
    ForEachTaskOfDevice(
        deviceId, taskIds, "send", [this](const utf_string& id) { return GetSendTask(id); },
        [&](const SendTask_ptr_t& task, const utf_string& taskId) {
            EndSendTask(task, taskId, deviceId, "TaskManager::CancelDeviceSendTasks");
        });
}

void TaskManager::CancelDeviceReceivedTasks(const utf_string& deviceId) {
    TaskIdList_t taskIds;
    FindReceivedTasks(deviceId, taskIds);
    ForEachTaskOfDevice(
        deviceId, taskIds, "received", [this](const utf_string& id) { return GetReceivedTask(id); },
        [this](const ReceivedTask_ptr_t&, const utf_string& taskId) {
            RemoveReceivedTask(taskId);
        });
}

void TaskManager::CancelSendTaskSessions() {
    ForEachTaskDevice(
        m_sendTasks, "SendTask", [this](const utf_string& id) { return GetSendTask(id); },
        [this](const utf_string& deviceId) { CancelDeviceSendTasks(deviceId); });
}

void TaskManager::CancelReceivedTaskSessions() {
    ForEachTaskDevice(
        m_receivedTasks, "ReceivedTask",
        [this](const utf_string& id) { return GetReceivedTask(id); },
        [this](const utf_string& deviceId) { CancelDeviceReceivedTasks(deviceId); });
}

void TaskManager::CancelDeviceTasks(const utf_string& deviceId) {
    YW_LOG_VERBOSE << "device ID [" << deviceId << "] - canceling tasks and cleaning queues...";
    const std::size_t sending =
        m_queueProcessor->CancelSendSessions(deviceId, kSessionCanceled, kCancelCode, utf_string());
    const std::size_t receiving = m_queueProcessor->CancelReceiveSessions(
        deviceId, kSessionCanceled, kCancelCode, utf_string());
    YW_LOG_VERBOSE << "device ID [" << deviceId << "], queue processor removed: sending ["
                   << sending << "], receiving [" << receiving << "]";
    CancelDeviceSendTasks(deviceId);
    CancelDeviceReceivedTasks(deviceId);
    m_queueProcessor->DisconnectClient(deviceId);
    YW_LOG_VERBOSE << "device ID [" << deviceId << "] - completed.";
}

void TaskManager::CancelTasks(bool connectionsOnly, const FilterSessionFunc_t& filter) {
    QueueProcessor::ConnectedClients_t clients;
    const std::size_t count = m_queueProcessor->GetConnectedClients(clients);
    YW_LOG_INFO << "TaskManager [" << boost::core::demangle(typeid(*this).name())
                << "], connections number [" << count << "], connections only flag ["
                << connectionsOnly << "]";
    for (const auto& client : clients) {
        const utf_string& deviceId = client.first;
        if (filter && !filter(deviceId)) {
            YW_LOG_VERBOSE << "skipping connection [" << deviceId << "]";
            continue;
        }
        YW_LOG_INFO << "cancelling connection [" << deviceId << "], connections only flag ["
                    << connectionsOnly << "]";
        if (connectionsOnly) {
            m_queueProcessor->DisconnectClient(deviceId);
        } else {
            CancelDeviceTasks(deviceId);
        }
    }
}

}  // namespace ywAsyncRpcCommon
