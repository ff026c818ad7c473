// The task manager's reactions to finished transfers: the receive road,
// which routes arriving data by its task properties to a handler or back
// to a send task, and the send road.
//
// A task ID is only unique per device's point of view: any peer can name
// any ID. So whatever arrives from a device touches a stored task only when
// that task belongs to the same device (compared without regard to case).
#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "AsyncRpcCommon/tasks/ISendTaskCallback.h"
#include "AsyncRpcCommon/tasks/TaskHandlers.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "AsyncRpcCommon/tasks/TaskRecords.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"

namespace ywAsyncRpcCommon {

namespace {

constexpr const utf_char* kReceiveContext =
    "void ywAsyncRpcCommon::TaskManager::OnReceiveCompleteImpl(ywAsyncRpcCommon::QueueProcessor&, "
    "const utf_string&, const ywAsyncRpcCommon::SessionResult_t&)";
constexpr const utf_char* kLookupContext = "TaskManager::GetOrCreateReceivedTask()";
constexpr DWORD kMismatchCode = 22;
// Rounds of GetOrCreateReceivedTask when other threads keep adding and
// removing the same task ID between its lookup and its addition.
constexpr int kCreateAttempts = 3;

// What routes a finished transfer: the data object's task properties.
struct TaskProperties {
    IDataExchange_ptr_t data;
    utf_string handlerName;
    utf_string taskId;
};

// False, logged, for a result without session entry or data object.
bool ReadTaskProperties(const utf_string& deviceId, const SessionResult_t& result,
                        TaskProperties& task) {
    const SessionEntry_ptr_t entry = result.GetEntry();
    task.data = entry ? entry->GetData() : nullptr;
    if (!task.data) {
        YW_LOG_ERROR << "device ID [" << deviceId
                     << "] result contain invalid session or data: " << result.ToString();
        return false;
    }
    const CPropertyMap& properties = task.data->GetProperties();
    task.handlerName = properties.GetValue(kTaskHandlerProperty);
    task.taskId = properties.GetValue(kTaskIdProperty);
    return true;
}

template <class Record>
std::shared_ptr<Record> Lookup(EasySessionMgrBase& table, const utf_string& taskId) {
    return std::dynamic_pointer_cast<Record>(table.GetSession(taskId));
}

}  // namespace

void TaskManager::OnReceiveCompleteImpl(QueueProcessor& processor, const utf_string& deviceId,
                                        const SessionResult_t& result) {
    TaskProperties routing;
    if (!ReadTaskProperties(deviceId, result, routing)) {
        OnReceiveComplete(processor, deviceId, result);
        return;
    }
    const CPropertyMap& properties = routing.data->GetProperties();
    const utf_string& handlerName = routing.handlerName;
    const utf_string& taskId = routing.taskId;

    if (taskId.empty()) {
        // Data outside any task, such as a command: a fresh handler sees it
        // once, with a task that is in no table.
        if (const CreateTaskHandlerFunc_t factory = GetTaskHandler(handlerName)) {
            const IReceivedTaskCallback_ptr_t handler = factory(this, deviceId, utf_string());
            ReceivedTask_t task(this, deviceId, handlerName);
            if (handler) handler->OnReceived(task.GetData(), deviceId, result);
        } else {
            YW_LOG_VERBOSE << "ignoring no taskID, deviceID [" << deviceId << "], handler ["
                           << handlerName << "]. Result Data: " << result.ToString();
        }
    } else if (!handlerName.empty()) {
        // Request data for a task handler. A name registered only in another
        // letter case is still the name of a task this device holds.
        bool known = GetTaskHandler(handlerName) != nullptr;
        const auto stored = Lookup<ReceivedTask_t>(m_receivedTasks, taskId);
        const bool storedHere =
            stored && zv::string::iequal(stored->GetData().GetDeviceId(), deviceId);
        if (!known && storedHere) known = IsHandlerNameKnown(handlerName);
        if (!known) {
            const utf_string message = "Error: Task ID [" + taskId + "], device ID [" + deviceId +
                                       "], handler [" + handlerName + "] was not registered!";
            SendTaskError(deviceId, taskId, kReceiveContext, message, kMismatchCode, true,
                          utf_string());
            if (storedHere) RemoveReceivedTask(taskId);
        } else {
            se_exception_initializer guard;
            try {
                const bool create = properties.GetBool(kTaskCreateProperty, false);
                const ReceivedTask_ptr_t task =
                    GetOrCreateReceivedTask(deviceId, taskId, handlerName, create);
                if (task) task->GetData().OnReceived(deviceId, result);
            }
            YW_GUARD_CATCH(guard)
            if (guard.size() != 0) {
                SendTaskError(deviceId, taskId, kReceiveContext, guard.GetErrorText(),
                              guard.GetErrorCode(0), true, utf_string());
            }
        }
    } else {
        // A result for a send task of this peer.
        const bool completed = properties.GetBool(kTaskCompletedProperty, false);
        const auto task = Lookup<SendTask_t>(m_sendTasks, taskId);
        if (!task) {
            YW_LOG(completed ? ywCore::logger::verbose : ywCore::logger::info)
                << "taskID [" << taskId << "] was not found, deviceID [" << deviceId
                << "], taskCompleted [" << completed << "]. Result Data: " << result.ToString();
        } else {
            SendTaskData& state = task->GetData();
            const utf_string taskDevice = state.GetDeviceId();
            if (!zv::string::iequal(taskDevice, deviceId)) {
                YW_LOG_ERROR << "taskID [" << taskId << "], deviceID [" << deviceId
                             << "] does not match send task device ID [" << taskDevice
                             << "], result dropped";
            } else {
                // A failing callback must not keep the task from completing:
                // whoever waits for its end would wait until time-out.
                se_exception_initializer guard;
                try {
                    state.OnSessionReceived(deviceId, result, completed);
                }
                YW_GUARD_CATCH(guard)
                if (completed) state.SetTaskCompleted();
            }
        }
    }
    OnReceiveComplete(processor, deviceId, result);
}

ReceivedTask_ptr_t TaskManager::GetOrCreateReceivedTask(const utf_string& deviceId,
                                                        const utf_string& taskId,
                                                        const utf_string& handlerName,
                                                        bool create) {
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        const auto found = Lookup<ReceivedTask_t>(m_receivedTasks, taskId);
        if (found) return CheckFoundReceivedTask(found, deviceId, taskId, handlerName);
        if (!create) {
            const utf_string message = "Error: Task ID [" + taskId + "], device ID [" + deviceId +
                                       "], task handler [" + handlerName +
                                       "], task does not exist but task creation is not allowed.";
            SendTaskError(deviceId, taskId, kLookupContext, message, kMismatchCode, true,
                          utf_string());
            YW_LOG_ERROR << kLookupContext << " - " << message;
            return nullptr;
        }
        const auto task = std::make_shared<ReceivedTask_t>(this, deviceId, handlerName);
        ReceivedTaskData& state = task->GetData();
        state.SetTaskId(taskId);
        if (const CreateTaskHandlerFunc_t factory = GetTaskHandler(handlerName)) {
            state.SetCallback(factory(this, deviceId, taskId));
        }
        const bool added = m_receivedTasks.AddSession(taskId, task);
        YW_LOG_VERBOSE << "task with ID [" << taskId << "] was created, device ID [" << deviceId
                       << "], task handler [" << handlerName << "], resut [" << added << "]";
        if (added) {
            state.OnTaskCreated();
            return task;
        }
        // Another thread stored the ID between the lookup and the addition:
        // its task is the one, and this one with its handler is dropped.
    }
    YW_LOG_ERROR << "task ID [" << taskId << "], device ID [" << deviceId
                 << "] could neither be found nor added";
    return nullptr;
}

ReceivedTask_ptr_t TaskManager::CheckFoundReceivedTask(const ReceivedTask_ptr_t& task,
                                                       const utf_string& deviceId,
                                                       const utf_string& taskId,
                                                       const utf_string& handlerName) {
    YW_LOG_VERBOSE << "task with ID [" << taskId << "] was retrieved, device ID [" << deviceId
                   << "], task handler [" << handlerName << "]";
    const ReceivedTaskData& state = task->GetData();
    const utf_string taskHandler = state.GetTaskHandlerName();
    if (!zv::string::iequal(taskHandler, handlerName)) {
        const utf_string message = "Error: Task ID [" + taskId + "], device ID [" + deviceId +
                                   "], retrieved task handler [" + taskHandler +
                                   "] does not match received task handler [" + handlerName + "]";
        SendTaskError(deviceId, taskId, kLookupContext, message, kMismatchCode, true, utf_string());
        YW_LOG_ERROR << kLookupContext << " - " << message;
    }
    const utf_string taskDevice = state.GetDeviceId();
    if (!zv::string::iequal(taskDevice, deviceId)) {
        const utf_string message = "Error: Task ID [" + taskId + "], task handler [" + handlerName +
                                   "], retrieved device ID [" + taskDevice +
                                   "] does not match received device ID [" + deviceId + "]";
        SendTaskError(deviceId, taskId, kLookupContext, message, kMismatchCode, true, utf_string());
        YW_LOG_ERROR << kLookupContext << " - " << message;
        return nullptr;
    }
    return task;
}

void TaskManager::OnSendCompleteImpl(QueueProcessor& processor, const utf_string& deviceId,
                                     const SessionResult_t& result) {
    TaskProperties routing;
    if (!ReadTaskProperties(deviceId, result, routing)) {
        OnSendComplete(processor, deviceId, result);
        return;
    }
    const CPropertyMap& properties = routing.data->GetProperties();
    const utf_string& handlerName = routing.handlerName;
    const utf_string& taskId = routing.taskId;

    if (!handlerName.empty()) {
        // Request data of a send task of this peer has gone out.
        if (taskId.empty()) {
            YW_LOG_VERBOSE << "ignoring no taskID, deviceID [" << deviceId << "], handler ["
                           << handlerName << "]. Sent Data: " << result.ToString();
        } else if (const auto task = Lookup<SendTask_t>(m_sendTasks, taskId)) {
            SendTaskData& state = task->GetData();
            state.SetSendStatus(
                result.GetEntry()->GetSessionId(),
                result.GetErrorCode() != 0 ? SendTaskData::Failed : SendTaskData::Submitted, true);
            state.OnSessionSent(deviceId, result);
        } else {
            YW_LOG_VERBOSE << "taskID [" << taskId << "] was not found, deviceID [" << deviceId
                           << "], handler [" << handlerName
                           << "]. Sent Data: " << result.ToString();
        }
    } else {
        // A result of a received task has gone out. Error results also go to
        // devices that named another device's task; those never touch it.
        const bool completed = properties.GetBool(kTaskCompletedProperty, false);
        YW_LOG_VERBOSE << "taskID [" << taskId << "], deviceID [" << deviceId
                       << "], Task Completed [" << completed
                       << "], Sent Result Data: " << result.ToString();
        const auto task = Lookup<ReceivedTask_t>(m_receivedTasks, taskId);
        if (task && zv::string::iequal(task->GetData().GetDeviceId(), deviceId)) {
            task->GetData().OnSent(deviceId, result);
            if (completed) RemoveReceivedTask(taskId);
        } else if (completed && !task) {
            YW_LOG_VERBOSE << "task ID [" << taskId << "] was not found.";
        }
    }
    OnSendComplete(processor, deviceId, result);
}

}  // namespace ywAsyncRpcCommon
