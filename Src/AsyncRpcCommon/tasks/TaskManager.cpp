// The task manager's core: construction and registration, start and stop,
// the two task tables and the sending side.
#include "AsyncRpcCommon/tasks/TaskManager.h"

#include "AsyncRpcCommon/message/TimeStamp.h"
#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "AsyncRpcCommon/tasks/DetachableTarget.h"
#include "AsyncRpcCommon/tasks/ISendTaskCallback.h"
#include "AsyncRpcCommon/tasks/TaskEventProxy.h"
#include "AsyncRpcCommon/tasks/TaskRecords.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "core/threading/CommandScheduler.h"
#include "core/threading/Stopwatch.h"

namespace ywAsyncRpcCommon {

namespace {

// Accept the tasks whose device ID is exactly the held one.
template <class Record>
class DeviceTaskMatch : public IEasySessionComparer {
public:
    explicit DeviceTaskMatch(const utf_string& deviceId) : m_deviceId(deviceId) {}
    bool Match(const EasySessionData_ptr_t& session) override {
        const auto task = std::dynamic_pointer_cast<Record>(session);
        return task && task->GetData().GetDeviceId() == m_deviceId;
    }

private:
    const utf_string m_deviceId;
};
using SendTaskMatch = DeviceTaskMatch<SendTask_t>;
using ReceivedTaskMatch = DeviceTaskMatch<ReceivedTask_t>;

// Every task of the table grouped by device, the tasks looked up again one
// by one so that those removed meanwhile are left out.
template <class Lookup>
void GroupByDevice(EasySessionMgrBase& table, const char* label, Lookup lookup,
                   TaskManager::DevicesTasks_t& tasks) {
    tasks.clear();
    EasySessionIdList_t ids;
    EasySessionMatchAll all;
    const std::size_t count = table.FindSessions(ids, all);
    YW_LOG_VERBOSE << label << " sessions [" << count << "]";
    for (const auto& id : ids) {
        const auto task = lookup(id);
        if (task) tasks[task->GetData().GetDeviceId()].push_back(id);
    }
}

// The task of that kind under the ID, or empty (logged either way).
template <class Record>
std::shared_ptr<Record> LookupTask(EasySessionMgrBase& table, const utf_string& taskId,
                                   const char* kind) {
    const EasySessionData_ptr_t session = table.GetSession(taskId);
    if (!session) {
        YW_LOG_VERBOSE << "Failure: task ID [" << taskId << "] was not found.";
        return nullptr;
    }
    auto task = std::dynamic_pointer_cast<Record>(session);
    if (!task) {
        YW_LOG_WARN << "Failure: task ID [" << taskId << "] is not " << kind << ".";
        return nullptr;
    }
    YW_LOG_VERBOSE << "task ID [" << taskId << "] was found.";
    return task;
}

// The record removed from the table, or empty (logged either way).
EasySessionData_ptr_t RemoveTask(EasySessionMgrBase& table, const utf_string& taskId) {
    const EasySessionData_ptr_t removed = table.RemoveSession(taskId);
    YW_LOG_VERBOSE << "task ID [" << taskId << (removed ? "] was removed." : "] was not found.");
    return removed;
}

}  // namespace

TaskManager::TaskManager(QueueProcessor* queueProcessor, ywCore::ICommandScheduler* scheduler)
    : m_queueProcessor(queueProcessor),
      m_scheduler(scheduler),
      m_link(std::make_shared<DetachableTarget<TaskManager>>(this)),
      m_lastCheckTime(ProcessTimeNow()) {
    m_eventProxy = std::make_shared<EventProxy_t>(
        this, &TaskManager::OnSendCompleteImpl, &TaskManager::OnReceiveCompleteImpl,
        &TaskManager::OnClientDisconnectImpl, &TaskManager::OnClientConnectImpl,
        &TaskManager::OnWakeupImpl);
    m_queueProcessor->AddEvent(m_eventProxy);
}

TaskManager::~TaskManager() {
    DetachEvents();
}

void TaskManager::DetachEvents() {
    m_link->Detach();
    if (!m_eventProxy) return;
    m_queueProcessor->RemoveEvent(m_eventProxy);
    m_eventProxy->Detach();
}

void TaskManager::Start(StartStopFlag_t flags) {
    if (flags & ssQueueProcessor) m_queueProcessor->Start();
    if ((flags & ssScheduler) && m_scheduler) m_scheduler->Start();
}

void TaskManager::Stop(DWORD timeoutMs, StartStopFlag_t flags) {
    YW_LOG_VERBOSE << "timeout [" << timeoutMs << "], flags [" << flags << "]";
    const ywCore::CountdownTimer_t countdown(timeoutMs);
    // A scheduler that cannot stop its thread within the time given ends
    // the process, so it gets the same floor as the queue processor.
    if ((flags & ssScheduler) && m_scheduler) {
        m_scheduler->Shutdown(countdown.GetRemainingMs(kMinStopMs));
    }
    if (flags & ssQueueProcessor) m_queueProcessor->Stop(countdown.GetRemainingMs(kMinStopMs));
    if (flags & ssTasks) {
        CancelSendTaskSessions();
        CancelReceivedTaskSessions();
    }
}

void TaskManager::OnSendComplete(QueueProcessor&, const utf_string&, const SessionResult_t&) {}
void TaskManager::OnReceiveComplete(QueueProcessor&, const utf_string&, const SessionResult_t&) {}
void TaskManager::OnClientDisconnect(QueueProcessor&, const utf_string&, const ClientInfo_t&) {}
void TaskManager::OnClientConnect(QueueProcessor&, const utf_string&, const ClientInfo_t&) {}

TaskManager::CreateTaskHandlerFunc_t TaskManager::GetTaskHandler(const utf_string& handlerName) {
    const auto it = m_handlers.find(handlerName);
    return it == m_handlers.end() ? nullptr : it->second;
}

bool TaskManager::IsHandlerNameKnown(const utf_string& handlerName) const {
    for (const auto& entry : m_handlers) {
        if (zv::string::iequal(entry.first, handlerName)) return true;
    }
    return false;
}

void TaskManager::AddTaskHandler(const utf_string& handlerName, CreateTaskHandlerFunc_t factory) {
    m_handlers[handlerName] = factory;
}

SendTask_ptr_t TaskManager::CreateSendTask(const ISendTaskCallback_ptr_t& callback) {
    const auto task = std::make_shared<SendTask_t>(callback);
    const utf_string taskId = m_sendTasks.CreateSession(task);
    SendTaskData& data = task->GetData();
    data.SetTaskId(taskId);
    ywCore::event_handle_t sent;
    ywCore::event_handle_t completed;
    if (callback) {
        sent = callback->GetSentCompletedEvent();
        completed = callback->GetTaskCompletedEvent();
    }
    YW_LOG_VERBOSE << "task ID [" << taskId << "] was created, device ID [" << data.GetDeviceId()
                   << "], task handler [" << data.GetTargetHandler() << "], sent event handle ["
                   << static_cast<const void*>(sent.get()) << "], completed event handle ["
                   << static_cast<const void*>(completed.get()) << "]";
    return task;
}

utf_string TaskManager::Send(const utf_string& taskId, const IDataExchange_ptr_t& data,
                             rtCreateFlag_t createFlag) {
    const auto task = std::dynamic_pointer_cast<SendTask_t>(m_sendTasks.GetSession(taskId));
    if (!task) {
        const utf_string text = "task ID [" + taskId + "] was not found.";
        YW_LOG_ERROR << text;
        throw w32_exception(text, 6);
    }
    SendTaskData& state = task->GetData();
    CPropertyMap& properties = data->GetProperties();
    properties.Set(kTaskIdProperty, taskId);
    properties.Set(kTaskHandlerProperty, state.GetTargetHandler());
    if (createFlag != rtNotSet)
        properties.Set(kTaskCreateProperty, createFlag == rtCreate ? "1" : "0");
    const utf_string dataId = m_queueProcessor->Send(state.GetDeviceId(), data);
    state.SetSendStatus(dataId, SendTaskData::Queued, false);
    return dataId;
}

EasySessionData_ptr_t TaskManager::RemoveSendTask(const utf_string& taskId) {
    const EasySessionData_ptr_t removed = RemoveTask(m_sendTasks, taskId);
    const auto task = std::dynamic_pointer_cast<SendTask_t>(removed);
    if (!task) return removed;
    SendTaskData& state = task->GetData();
    const utf_string deviceId = state.GetDeviceId();
    if (!state.IsTaskCompleted()) SendTaskCancelCommand(deviceId, taskId, false);
    SendTaskData::PendingFiles_t pending;
    state.GetPendingFiles(pending, false);
    std::size_t canceled = 0;
    for (const auto& entry : pending) {
        if (SendTaskData::IsSendFinished(entry.second)) continue;
        SessionResults_t dropped;
        m_queueProcessor->CancelSendSession(deviceId, entry.first, dropped);
        ++canceled;
    }
    if (!pending.empty()) {
        YW_LOG_VERBOSE << "task ID [" << taskId << "], deviceID [" << deviceId
                       << "], pending files [" << pending.size() << "], removed files [" << canceled
                       << "]";
    }
    state.NotifyTaskRemoved();
    return removed;
}

SendTask_ptr_t TaskManager::GetSendTask(const utf_string& taskId) {
    return LookupTask<SendTask_t>(m_sendTasks, taskId, "send task");
}

ReceivedTask_ptr_t TaskManager::GetReceivedTask(const utf_string& taskId) {
    return LookupTask<ReceivedTask_t>(m_receivedTasks, taskId, "received task");
}

EasySessionData_ptr_t TaskManager::RemoveReceivedTask(const utf_string& taskId) {
    const EasySessionData_ptr_t removed = RemoveTask(m_receivedTasks, taskId);
    if (const auto task = std::dynamic_pointer_cast<ReceivedTask_t>(removed)) {
        task->GetData().SetCanceled();
    }
    return removed;
}

std::size_t TaskManager::FindSendTasks(const utf_string& deviceId, TaskIdList_t& taskIds) {
    SendTaskMatch match(deviceId);
    return m_sendTasks.FindSessions(taskIds, match);
}

std::size_t TaskManager::FindReceivedTasks(const utf_string& deviceId, TaskIdList_t& taskIds) {
    ReceivedTaskMatch match(deviceId);
    return m_receivedTasks.FindSessions(taskIds, match);
}

void TaskManager::GetSendTasks(DevicesTasks_t& tasks) {
    GroupByDevice(
        m_sendTasks, "SendTask", [this](const utf_string& id) { return GetSendTask(id); }, tasks);
}

void TaskManager::GetReceivedTasks(DevicesTasks_t& tasks) {
    GroupByDevice(
        m_receivedTasks, "ReceivedTask",
        [this](const utf_string& id) { return GetReceivedTask(id); }, tasks);
}

}  // namespace ywAsyncRpcCommon
