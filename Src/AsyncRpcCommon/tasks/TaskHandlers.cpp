#include "AsyncRpcCommon/tasks/TaskHandlers.h"

#include <list>
#include <memory>
#include <string>

#include "AsyncRpcCommon/message/PropertyMap.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "AsyncRpcCommon/tasks/TaskRecords.h"
#include "core/logging/logsite.h"

namespace ywAsyncRpcCommon {

namespace {

// A task belongs to a device when the IDs match without regard to case.
bool SameDevice(const utf_string& a, const utf_string& b) {
    return detail::EqualsIgnoringCase(a, b);
}

// The task IDs of a command payload: "tmTaskID" when it holds a value, then
// "tmTaskID1", "tmTaskID2", ... (from "tmTaskID0" when the plain key holds
// none) up to the first missing index.
std::list<utf_string> CommandTaskIds(const CPropertyMap& payload) {
    std::list<utf_string> ids;
    std::size_t index = 0;
    const utf_string first = payload.GetValue(kCommandTaskIdKey);
    if (!first.empty()) {
        ids.push_back(first);
        index = 1;
    }
    for (;; ++index) {
        utf_string value;
        if (!payload.Get(kCommandTaskIdKey + std::to_string(index), value)) break;
        ids.push_back(value);
    }
    return ids;
}

template <class Handler>
IReceivedTaskCallback_ptr_t MakeHandler(TaskManager* taskManager, const utf_string& deviceId,
                                        const utf_string& taskId) {
    return std::make_shared<Handler>(taskManager, deviceId, taskId);
}

}  // namespace

// Defined beside the handlers it registers: the task manager itself knows
// them only through their factories.
void TaskManager::RegisterDefaultHandlers() {
    AddTaskHandler(kPingHandlerName, &MakeHandler<PingTaskHandler>);
    AddTaskHandler(kCommandHandlerName, &MakeHandler<CommandTaskHandler>);
}

TaskHandlerBase::TaskHandlerBase(ywAsyncRpcCommon::TaskManager* taskManager,
                                 const utf_string& deviceId, const utf_string& taskId)
    : m_taskManager(taskManager), m_deviceId(deviceId), m_taskId(taskId) {}

utf_string TaskHandlerBase::ToString() const {
    return "deviceID [" + m_deviceId + "], TaskID [" + m_taskId + "]";
}

bool TaskHandlerBase::OnSent(ReceivedTaskData&, const utf_string& deviceId,
                             const SessionResult_t& result) {
    YW_LOG(result.GetErrorCode() != 0 ? ywCore::logger::error : ywCore::logger::verbose)
        << ToString() << ", result deviceID [" << deviceId << "], result: " << result.ToString();
    return false;
}

void TaskHandlerBase::OnTaskCreated(ReceivedTaskData&) {
    YW_LOG_VERBOSE << ToString();
}

void TaskHandlerBase::OnSetCanceled(ReceivedTaskData&) {
    YW_LOG_VERBOSE << ToString();
}

bool BasicTaskHandler::OnReceived(ReceivedTaskData&, const utf_string& deviceId,
                                  const SessionResult_t& result) {
    if (m_taskId.empty()) return false;
    YW_LOG_VERBOSE << ToString() << ", result deviceID [" << deviceId
                   << "], result: " << result.ToString();
    m_taskManager->SendTaskResultProperties(deviceId, m_taskId, CPropertyMap(), true, utf_string(),
                                            CPropertyMap());
    return true;
}

PingTaskHandler::PingTaskHandler(ywAsyncRpcCommon::TaskManager* taskManager,
                                 const utf_string& deviceId, const utf_string& taskId)
    : BasicTaskHandler(taskManager, deviceId, taskId) {
    YW_LOG_VERBOSE << ToString();
}

CommandTaskHandler::CommandTaskHandler(ywAsyncRpcCommon::TaskManager* taskManager,
                                       const utf_string& deviceId, const utf_string& taskId)
    : BasicTaskHandler(taskManager, deviceId, taskId) {
    YW_LOG_VERBOSE << ToString();
}

bool CommandTaskHandler::OnReceived(ReceivedTaskData& task, const utf_string& deviceId,
                                    const SessionResult_t& result) {
    if (!m_taskId.empty()) {
        // A command sent as a regular task is answered, never executed.
        YW_LOG_WARN << ToString() << ", result deviceID [" << deviceId
                    << "], result: " << result.ToString();
        return BasicTaskHandler::OnReceived(task, deviceId, result);
    }
    YW_LOG_VERBOSE << ToString() << ", result deviceID [" << deviceId
                   << "], result: " << result.ToString();
    CPropertyMap payload;
    if (!ywAsyncRpcCommon::TaskManager::AsXmlResult(result, payload, true)) {
        YW_LOG_WARN << ToString() << ", result deviceID [" << deviceId
                    << "] - failed to parse command data";
        return false;
    }
    const utf_string command = payload.GetValue(kCommandKey);
    YW_LOG_VERBOSE << ToString() << ", result deviceID [" << deviceId << "], Command [" << command
                   << "]";
    Execute(command, payload);
    return true;
}

void CommandTaskHandler::Execute(const utf_string& command, const CPropertyMap& payload) {
    enum { kCancel, kCheckSend, kCheckReceived } which;
    if (command == kCommandCancel) {
        which = kCancel;
    } else if (command == kCommandCheckSendTasks) {
        which = kCheckSend;
    } else if (command == kCommandCheckReceivedTasks) {
        which = kCheckReceived;
    } else {
        YW_LOG_WARN << ToString() << ", Unrecognized Command [" << command << "]";
        return;
    }
    for (const auto& id : CommandTaskIds(payload)) {
        switch (which) {
            case kCancel:
                Cancel(id);
                break;
            case kCheckSend: {
                // The peer still holds a send task for us: cancel it there
                // unless we hold its received task from that same peer.
                const auto received = m_taskManager->GetReceivedTask(id);
                if (!received || !SameDevice(received->GetData().GetDeviceId(), m_deviceId)) {
                    m_taskManager->SendCancelResult(m_deviceId, id);
                }
                break;
            }
            case kCheckReceived: {
                const auto sent = m_taskManager->GetSendTask(id);
                if (!sent || !SameDevice(sent->GetData().GetDeviceId(), m_deviceId)) {
                    m_taskManager->SendTaskCancelCommand(m_deviceId, id, false);
                }
                break;
            }
        }
    }
}

void CommandTaskHandler::Cancel(const utf_string& taskId) {
    YW_LOG_VERBOSE << ToString() << ", canceling TaskID [" << taskId << "]";
    // Only the device a task came from may cancel it.
    if (const auto task = m_taskManager->GetReceivedTask(taskId)) {
        const utf_string taskDevice = task->GetData().GetDeviceId();
        if (!SameDevice(taskDevice, m_deviceId)) {
            YW_LOG_WARN << ToString() << ", canceling TaskID [" << taskId
                        << "] refused, task device ID [" << taskDevice << "]";
            return;
        }
    }
    m_taskManager->RemoveReceivedTask(taskId);
}

}  // namespace ywAsyncRpcCommon
