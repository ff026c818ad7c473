#include "AsyncRpcCommon/tasks/AsyncSendTask.h"

#include <algorithm>
#include <typeinfo>
#include <utility>

#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "AsyncRpcCommon/tasks/DetachableTarget.h"
#include "AsyncRpcCommon/tasks/SendTaskData.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "AsyncRpcCommon/tasks/TaskRecords.h"
#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "core/threading/CommandScheduler.h"
#include "core/threading/IThreadpool.h"
#include "core/text/TimeZone.h"
#include "core/threading/Stopwatch.h"

namespace ywAsyncRpcCommon {

namespace {

constexpr DWORD kTaskRunningCode = 6;
constexpr DWORD kSchedulingCode = 34;

const char* Flag(bool value) {
    return value ? "1" : "0";
}

}  // namespace


// ---------------------------------------------------------------------------
// SendTaskHolder_t

SendTaskHolder_t::SendTaskHolder_t(ywAsyncRpcCommon::TaskManager* manager, SendTask_ptr_t task,
                                   utf_string id)
    : taskManager(manager),
      sendTask(std::move(task)),
      taskId(std::move(id)),
      m_link(manager != nullptr ? manager->GetLink() : nullptr) {}

SendTaskHolder_t::~SendTaskHolder_t() {
    if (taskId.empty()) return;
    sendTask.reset();
    try {
        se_exception_initializer guard;
        try {
            if (m_link) {
                m_link->Call([this](TaskManager& manager) { manager.RemoveSendTask(taskId); });
            }
        }
        YW_GUARD_CATCH(guard)
    } catch (...) {
        // Destroyed on whichever thread drops the task: nothing leaves here.
    }
    taskId.clear();
}

// ---------------------------------------------------------------------------
// AsyncSendTaskBase

AsyncSendTaskBase::AsyncSendTaskBase(const ISendTaskCallback_ptr_t& callback,
                                     DWORD completedTimeout, DWORD sentTimeout, DWORD totalTimeout)
    : CommonSendTaskBase(callback, completedTimeout, sentTimeout, totalTimeout),
      ywCore::threadwork("AsyncSendTaskBase") {}

AsyncSendTaskBase::~AsyncSendTaskBase() = default;

ywCore::event_handle_t AsyncSendTaskBase::GetShutdownEvent() {
    return GetThreadpoolRef().GetShutdownEvent();
}

utf_string AsyncSendTaskBase::ToString() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    utf_string text = "deviceID [" + CallbackDeviceId() + "]";
    if (m_holder) text += ", task [" + m_holder->taskId + "]";
    return text;
}

double AsyncSendTaskBase::ElapsedSeconds() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_timer ? m_timer->GetElapsedSeconds() : -1.0;
}

std::size_t AsyncSendTaskBase::AddFile(const datafile_t& data) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_holder) {
        const utf_string text = ToString() + ", task is already running";
        YW_LOG_ERROR << text;
        throw w32_exception(text, kTaskRunningCode);
    }
    if (data) m_files.push_back(data);
    return m_files.size();
}

utf_string AsyncSendTaskBase::AddToScheduler(ywCore::ICommandScheduler& scheduler, DWORD delayMs) {
    YW_LOG_VERBOSE << ToString() << ", delay [" << delayMs << "] ms";
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_schedulerId.empty()) {
        const utf_string text = ToString() + ", error: already scheduled";
        YW_LOG_ERROR << text;
        throw w32_exception(text, kSchedulingCode);
    }
    if (!RescheduleImpl(&scheduler, delayMs)) {
        const utf_string text = ToString() + ", error: failed to schedule";
        YW_LOG_ERROR << text;
        throw w32_exception(text, kSchedulingCode);
    }
    return m_schedulerId;
}

bool AsyncSendTaskBase::Reschedule(DWORD delayMs) {
    return RescheduleImpl(GetThreadpoolRef().GetScheduler(), delayMs);
}

bool AsyncSendTaskBase::RescheduleImpl(ywCore::ICommandScheduler* scheduler, DWORD delayMs) {
    ywCore::auto_resource guard([this] { Complete(); });
    if (scheduler == nullptr) {
        guard.Release();
        YW_LOG_WARN << ToString() << ", failed to schedule";
        return false;
    }
    const ywCore::threadwork_ptr_t work = shared_from_this();
    const utf_string name = scheduler->AddAfter(work, static_cast<double>(delayMs) / 1000.0);
    SetSchedulerId(name);
    YW_LOG_VERBOSE << ToString() << ", delay [" << delayMs << "] ms, schedulerID [" << name << "]";
    guard.Detach();
    return true;
}

bool AsyncSendTaskBase::RescheduleDelay(AsyncNotify_t event, DWORD delayMs, bool completed) {
    if (IsFinished()) {
        YW_LOG_VERBOSE << ToString() << ", already finished, completed [" << Flag(completed)
                       << "], notify flag [" << event << "]";
        return false;
    }
    ywCore::auto_resource guard([this] { Complete(); });
    if (completed) m_completionIndicated.exchange(1);
    // A stopped pool runs nothing any more: a run moved forward would never
    // come, and nobody would learn that the task ended.
    if (StopRequested()) {
        guard.Release();
        YW_LOG_INFO << ToString() << ", terminated, stop was requested, send status flag ["
                    << GetSendStatus() << "], elapsed [" << ElapsedSeconds() << "] sec(s)";
        return false;
    }
    const utf_string id = GetSchedulerId();
    ywCore::ICommandScheduler* const scheduler =
        id.empty() ? nullptr : GetThreadpoolRef().GetScheduler();
    DWORD delay = delayMs;
    bool result = false;
    if (scheduler != nullptr) {
        delay = std::min(delayMs, GetMaxDelay_ms());
        result = scheduler->RescheduleAfter(id, static_cast<double>(delay) / 1000.0);
    }
    if (result) {
        guard.Detach();
    } else {
        guard.Release();
    }
    YW_LOG_VERBOSE << ToString() << ", scheduler id [" << id << "], delay [" << delay
                   << "] ms, completed [" << Flag(completed) << "], notify flag [" << event
                   << "], result [" << Flag(result) << "]";
    return result;
}

bool AsyncSendTaskBase::RescheduleStop() {
    ywCore::auto_resource guard([this] { Complete(); });
    m_stop.exchange(1);
    const utf_string id = GetSchedulerId();
    bool result = false;
    if (!id.empty()) {
        if (ywCore::ICommandScheduler* const scheduler = GetThreadpoolRef().GetScheduler()) {
            result = static_cast<bool>(scheduler->Remove(id));
        }
    }
    // A stopped task is finished either way, so that nobody waits on it for
    // ever.
    guard.Release();
    YW_LOG_VERBOSE << ToString() << ", scheduler id [" << id << "], result [" << Flag(result)
                   << "]";
    return result;
}

bool AsyncSendTaskBase::StopRequested() {
    const bool requested = m_stop.load() != 0 || !GetThreadpoolRef().IsStarted();
    if (requested) YW_LOG_VERBOSE << ToString() << ", stop was requested";
    return requested;
}

DWORD AsyncSendTaskBase::GetDelay_ms() const {
    const DWORD total = GetTotalTimeout();
    const DWORD sent = GetSentTimeoutMs();
    const DWORD completed = GetCompletedTimeoutMs();
    DWORD delay = total;
    if (total == INFINITE) {
        if (sent == INFINITE) {
            delay = completed;
        } else if (completed == INFINITE) {
            delay = sent;
        } else {
            delay = sent + completed;
        }
    }
    // The description is read under the task's lock, which a const task
    // still takes.
    YW_LOG_VERBOSE << const_cast<AsyncSendTaskBase*>(this)->ToString() << ", returns [" << delay
                   << "]";
    return delay;
}

utf_string AsyncSendTaskBase::GetSchedulerId() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_schedulerId;
}

void AsyncSendTaskBase::SetSchedulerId(const utf_string& id) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_schedulerId = id;
}

utf_string AsyncSendTaskBase::GetTaskId() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_holder ? m_holder->taskId : utf_string();
}

utf_string AsyncSendTaskBase::GetTaskErrorText() {
    return GetResults().GetValue(kTaskErrorKey);
}

void AsyncSendTaskBase::OnStart() {
    YW_LOG_VERBOSE << ToString();
}

void AsyncSendTaskBase::OnComplete() {
    YW_LOG_VERBOSE << ToString() << ", send status [" << GetSendStatus() << "]";
}

DWORD AsyncSendTaskBase::OnReschedule(DWORD leftMs) {
    YW_LOG_VERBOSE << ToString() << ", left [" << leftMs << "] ms";
    return leftMs;
}

bool AsyncSendTaskBase::ProcessResults(SessionResults_t results) {
    bool passed = true;
    for (auto& result : results) {
        if (!ProcessResult(result)) passed = false;
    }
    YW_LOG_VERBOSE << ToString() << ", results number [" << results.size()
                   << "], returns send status flag [" << Flag(passed) << "]";
    return passed;
}

void AsyncSendTaskBase::Complete() {
    if (m_finished.exchange(1) != 0) return;
    se_exception_initializer guard;
    try {
        OnComplete();
    } catch (...) {
        guard.HandleCurrentException("Src/AsyncRpcCommon/TaskManagerSendAsyncTasks", 148);
    }
    m_completionEvent.Set();
}

void AsyncSendTaskBase::execute() {
    // A run that a scheduler still held when the task finished.
    if (IsFinished()) {
        YW_LOG_VERBOSE << ToString() << ", already finished";
        return;
    }
    ywCore::auto_resource guard([this] { Complete(); });
    if (StopRequested()) {
        guard.Release();
        YW_LOG_INFO << ToString() << ", terminated, stop was requested, send status flag ["
                    << GetSendStatus() << "], elapsed [" << ElapsedSeconds() << "] sec(s)";
        return;
    }
    if (m_completionIndicated.load() != 0) {
        // The task manager marks the task completed only after the callback
        // that brought this run forward has returned.
        YW_LOG_VERBOSE << ToString() << ", completion was indicated, waiting for signal ["
                       << GetMaxDelay_ms() << "]";
        Wait(GetCallback()->GetTaskCompletedEvent(), GetMaxDelay_ms(), GetTaskId(), true);
    }
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Finished while this run waited for the lock (a callback found no
    // pending run to move, or a stop).
    if (IsFinished()) {
        guard.Detach();
        YW_LOG_VERBOSE << ToString() << ", already finished";
        return;
    }
    if (!m_holder) {
        FirstRun(guard);
    } else {
        LaterRun(guard);
    }
}

void AsyncSendTaskBase::FirstRun(ywCore::auto_resource& guard) {
    m_completionEvent.Reset();
    SetSendStatus(false);
    m_completionIndicated.exchange(0);
    OnStart();

    ywAsyncRpcCommon::TaskManager* const taskManager = CallbackTaskManager();
    const bool connected =
        taskManager->GetQueueProcessor()->IsClientConnected(GetCallback()->GetDeviceId());
    const bool ignoreNotConnected = m_ignoreNotConnected.load() != 0;
    if (!connected && !ignoreNotConnected) {
        guard.Release();
        YW_LOG_INFO << ToString() << ", terminated, not connected at start, is connected ["
                    << Flag(connected) << "], ignoreNotConnected [" << Flag(ignoreNotConnected)
                    << "], send status flag [" << GetSendStatus() << "]";
        return;
    }

    auto& callback = dynamic_cast<AsyncCallbackBase&>(*GetCallback());
    callback.SetTask(std::weak_ptr<AsyncSendTaskBase>(shared_from_this()),
                     static_cast<AsyncNotify_t>(m_notifyMask.load()));

    const DWORD delay = GetDelay_ms();
    const SendTask_ptr_t task = taskManager->CreateSendTask(GetCallback());
    m_holder = std::make_shared<SendTaskHolder_t>(taskManager, task, task->GetData().GetTaskId());
    m_timer = std::make_shared<ywCore::CountdownTimer_t>(delay);
    YW_LOG_VERBOSE << ToString() << ", timeout [" << delay << "] ms, is connected ["
                   << Flag(connected) << "], ignoreNotConnected [" << Flag(ignoreNotConnected)
                   << "]";

    // The first data object opens the task on the peer, the last one closes
    // its data.
    bool createSession = true;
    SendTaskFiles(m_holder->taskId, m_files, createSession, true);
    // A schedule that fails has finished the task already.
    Reschedule(GetDelay_ms());
    guard.Detach();
}

void AsyncSendTaskBase::LaterRun(ywCore::auto_resource& guard) {
    SendTaskData& state = m_holder->sendTask->GetData();
    if (state.IsTaskCompleted()) {
        SessionResults_t results;
        const std::size_t count = state.GetReceivedResults(results, true);
        YW_LOG_VERBOSE << ToString() << ", completed, received results [" << count << "]";
        SetSendStatus(ProcessResults(std::move(results)));
        guard.Release();
        YW_LOG_INFO << ToString() << ", completed, received results [" << count
                    << "], send status flag [" << GetSendStatus() << "], elapsed ["
                    << ElapsedSeconds() << "] sec(s)";
        return;
    }
    const DWORD left = m_timer ? m_timer->GetRemainingMs(0) : 0;
    if (left != 0) {
        const DWORD delay = OnReschedule(left);
        Reschedule(delay);
        guard.Detach();
        YW_LOG_VERBOSE << ToString() << ", rescheduled with delay [" << delay << "] ms, elapsed ["
                       << ElapsedSeconds() << "] sec(s)";
        return;
    }
    guard.Release();
    YW_LOG_INFO << ToString() << ", terminated due to time limit, completed with send status flag ["
                << GetSendStatus() << "], elapsed [" << ElapsedSeconds() << "] sec(s)";
}

// ---------------------------------------------------------------------------
// AsyncCallbackBase

AsyncCallbackBase::AsyncCallbackBase(ywAsyncRpcCommon::TaskManager* taskManager,
                                     const utf_string& deviceId, const utf_string& targetHandler)
    : SimpleCallbackBase(taskManager, deviceId, targetHandler) {}

void AsyncCallbackBase::SetTask(const std::weak_ptr<AsyncSendTaskBase>& task, AsyncNotify_t mask) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_task = task;
    m_notifyMask.exchange(mask);
}

std::shared_ptr<AsyncSendTaskBase> AsyncCallbackBase::GetTask() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_task.lock();
}

bool AsyncCallbackBase::OnSent(SendTaskData& data, const utf_string& deviceId,
                               const SessionResult_t& result) {
    YW_LOG_VERBOSE << "deviceID [" << deviceId << "], TaskID [" << data.GetTaskId() << "]";
    const bool answer = SimpleCallbackBase::OnSent(data, deviceId, result);
    if ((m_notifyMask.load() & anSent) != 0) {
        if (const auto task = GetTask()) task->RescheduleDelay(anSent, 0, false);
    }
    return answer;
}

bool AsyncCallbackBase::OnReceived(SendTaskData& data, const utf_string& deviceId,
                                   const SessionResult_t& result, bool taskCompleted) {
    YW_LOG_VERBOSE << "deviceID [" << deviceId << "], TaskID [" << data.GetTaskId()
                   << "], completed [" << Flag(taskCompleted) << "]";
    const bool answer = SimpleCallbackBase::OnReceived(data, deviceId, result, taskCompleted);
    if (taskCompleted || (m_notifyMask.load() & anReceived) != 0) {
        if (const auto task = GetTask()) task->RescheduleDelay(anReceived, 0, taskCompleted);
    }
    return answer;
}

}  // namespace ywAsyncRpcCommon
