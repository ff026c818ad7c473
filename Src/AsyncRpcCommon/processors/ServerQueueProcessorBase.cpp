#include "AsyncRpcCommon/processors/ServerQueueProcessorBase.h"

#include <algorithm>
#include <chrono>

#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"
#include "core/threading/IThreadpool.h"
#include "core/threading/Stopwatch.h"

namespace ywAsyncRpcCommon {

namespace {

constexpr DWORD kPoolNotStarted = 6;

std::size_t QueueSize(int limit) {
    return static_cast<std::size_t>(std::max(limit, 0));
}

utf_string CallText(const ServerCallController_ptr_t& call) {
    return call ? call->ToString(false) : utf_string("NULL");
}

}  // namespace

// ---- works ----

ServerCallWork::ServerCallWork(const utf_string& deviceId, const ServerCallController_ptr_t& call,
                               ServerQueueProcessorBase* processor)
    : threadwork("ServerCallWork"), m_deviceId(deviceId), m_call(call), m_processor(processor) {
    if (m_processor == nullptr) return;
    m_processor->AddCache(m_deviceId);
    m_processor->WorkCreated();
}

ServerCallWork::~ServerCallWork() {
    if (m_processor == nullptr) return;
    se_exception_initializer guard;
    try {
        m_processor->AddCache(m_deviceId);
    }
    YW_GUARD_CATCH(guard)
    m_processor->WorkDestroyed();
}

CompleteCallWork::CompleteCallWork(const utf_string& deviceId,
                                   const ServerCallController_ptr_t& call,
                                   ServerQueueProcessorBase* processor)
    : ServerCallWork(deviceId, call, processor) {
    YW_LOG_VERBOSE << "device ID [" << m_deviceId << "] : " << CallText(m_call);
}

void CompleteCallWork::execute() {
    ServerQueueProcessorBase::CompleteCall(
        m_deviceId, m_call, "virtual void ywAsyncRpcCommon::CompleteCallWork::execute()");
}

// ---- processor ----

ServerQueueProcessorBase::ServerQueueProcessorBase(const utf_string& name, int minThreads,
                                                   int maxThreads, int queueLimit)
    : QueueProcessor(name), m_scheduler(name, minThreads, maxThreads, QueueSize(queueLimit)) {
    SetThreadWaitTimeout(kServerThreadWaitTimeout);
}

ServerQueueProcessorBase::~ServerQueueProcessorBase() {
    // The thread and the works call into this object.
    StopProcessorThread(kDestructorStopMs);
    m_scheduler.ShutdownNoThrow(kDestructorShutdownMs);
}

int ServerQueueProcessorBase::Start() {
    YW_LOG_VERBOSE << "called.";
    const int started = StartProcessorThread() ? 1 : 0;
    return started + StartThreadPool();
}

int ServerQueueProcessorBase::StartThreadPool() {
    const int count = m_scheduler.Start();
    YW_LOG_INFO << "thread pool size [" << count << "]";
    if (count > 0) return count;
    YW_LOG_ERROR << "failed to start thread pool";
    throw w32_exception("failed to start thread pool", kPoolNotStarted);
}

DWORD ServerQueueProcessorBase::Stop(DWORD timeoutMs) {
    YW_LOG_VERBOSE << "timeout [" << timeoutMs << "]";
    const ywCore::CountdownTimer_t countdown(timeoutMs);
    SetStopEvent();
    // The scheduler's shut-down ends the process when a thread has not
    // stopped within its time, which a short time-out of the caller must not
    // do: its thread is stopped first on its own, and the shut-down runs
    // only once it has; each step gets the same floor as the thread below.
    bool stopped = m_scheduler.StopSchedulerThread(countdown.GetRemainingMs(kMinStopMs)) == 0;
    if (stopped) stopped = WaitWorksDone(countdown.GetRemainingMs(kMinStopMs));
    if (stopped) stopped = m_scheduler.Shutdown(countdown.GetRemainingMs(kMinStopMs));
    const DWORD result = QueueProcessor::Stop(countdown.GetRemainingMs(kMinStopMs));
    Calls_t dropped;
    {
        std::lock_guard<std::recursive_mutex> lock(m_waitingLock);
        dropped.swap(m_waitingCalls);
    }
    return stopped ? result : WAIT_TIMEOUT;
}

void ServerQueueProcessorBase::WorkCreated() {
    std::lock_guard<std::mutex> lock(m_worksLock);
    ++m_works;
}

void ServerQueueProcessorBase::WorkDestroyed() {
    {
        std::lock_guard<std::mutex> lock(m_worksLock);
        --m_works;
    }
    m_worksDone.notify_all();
}

bool ServerQueueProcessorBase::WaitWorksDone(DWORD timeoutMs) {
    std::unique_lock<std::mutex> lock(m_worksLock);
    if (m_worksDone.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [this] { return m_works == 0; })) {
        return true;
    }
    YW_LOG_WARN << "[" << m_works << "] works still run after [" << timeoutMs << "] ms";
    return false;
}

void ServerQueueProcessorBase::Submit(const std::shared_ptr<ywCore::threadwork>& work) {
    m_scheduler.GetThreadpool().submitwork(ywCore::threadwork_ptr_t(work));
}

utf_string ServerQueueProcessorBase::Send(const utf_string& deviceId,
                                          const IDataExchange_ptr_t& data) {
    const utf_string id = SendImpl(deviceId, data);
    YW_LOG_VERBOSE << "device ID [" << deviceId << "], SendQueue data ID [" << id << "]";
    WakeupCall(deviceId);
    return id;
}

bool ServerQueueProcessorBase::CanExpireClient(const utf_string& deviceId,
                                               const ClientInfo_t& /*info*/) {
    return !IsWaiting(deviceId);
}

// ---- calls ----

void ServerQueueProcessorBase::Add(const utf_string& deviceId,
                                   const ServerCallController_ptr_t& call) {
    YW_LOG_VERBOSE << "device ID [" << deviceId << "] : " << CallText(call);
    AddProcessWorkQueue(deviceId, call);
    CallContainer_t pending;
    RemoveCall(deviceId, pending);
    RemoveMissedDevID(deviceId);
    Submit(CreateProcessCallWork(deviceId, call, false, pending));
}

void ServerQueueProcessorBase::AddWaiting(const utf_string& deviceId,
                                          const ServerCallController_ptr_t& call) {
    if (AddWaitingImpl(deviceId, call)) {
        YW_LOG_VERBOSE << "device ID [" << deviceId << "], immediate wakeup was requested.";
        WakeupCall(deviceId);
    }
}

bool ServerQueueProcessorBase::AddWaitingImpl(const utf_string& deviceId,
                                              const ServerCallController_ptr_t& call) {
    ServerCallController_ptr_t older;
    bool missed = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_waitingLock);
        auto it = m_waitingCalls.find(deviceId);
        if (it != m_waitingCalls.end()) {
            older = it->second;
            it->second = call;
        } else {
            m_waitingCalls.emplace(deviceId, call);
        }
        missed = m_missedCalls.count(deviceId) != 0;
    }
    // The older call's completion work is made after the lock is released:
    // making it refreshes the client cache, which announces a new device to
    // the sinks, and sinks never run under a lock of the processor.
    const bool completed = static_cast<bool>(older);
    if (completed) Submit(CreateCompleteCallWork(deviceId, older));
    YW_LOG_VERBOSE << "device ID [" << deviceId
                   << "] is waiting to wakeup, missed call table returns [" << missed
                   << "], completedCall [" << completed << "]";
    return missed;
}

bool ServerQueueProcessorBase::GetWaitingDevices(std::vector<utf_string>& devices) {
    std::lock_guard<std::recursive_mutex> lock(m_waitingLock);
    for (const auto& entry : m_waitingCalls) devices.push_back(entry.first);
    return !devices.empty();
}

bool ServerQueueProcessorBase::WakeupCall(const utf_string& deviceId) {
    CallContainer_t calls;
    const bool found = RemoveCall(deviceId, calls);
    if (found) DispatchCalls(calls);
    YW_LOG_VERBOSE << "device ID [" << deviceId << "], returning [" << found << "]";
    return found;
}

bool ServerQueueProcessorBase::RemoveCall(const utf_string& deviceId, CallContainer_t& calls) {
    bool found = false;
    bool added = false;
    const ClientInfo_t info(ProcessTimeNow());
    {
        std::lock_guard<std::recursive_mutex> lock(m_waitingLock);
        const auto it = m_waitingCalls.find(deviceId);
        if (it == m_waitingCalls.end()) {
            m_missedCalls.insert(deviceId);
        } else {
            {
                std::lock_guard<std::recursive_mutex> clients(ClientsLock());
                added = AddCacheImpl(deviceId, info);
            }
            calls.emplace_back(deviceId, it->second);
            m_waitingCalls.erase(it);
            m_missedCalls.erase(deviceId);
            found = true;
        }
    }
    if (!found) {
        YW_LOG_VERBOSE << "device ID [" << deviceId << "] added to set of missed calls";
    } else {
        if (added) NotifyClientsChanged(deviceId, info);
        YW_LOG_VERBOSE << "device ID [" << deviceId << "], AddCacheImpl returned [" << added << "]";
    }
    return !calls.empty();
}

void ServerQueueProcessorBase::DispatchCalls(CallContainer_t& calls) {
    while (!calls.empty()) {
        const auto& front = calls.front();
        if (front.second->GetAbortFlag()) {
            Submit(CreateCompleteCallWork(front.first, front.second));
        } else {
            Submit(CreateProcessCallWork(front.first, front.second, true, CallContainer_t()));
        }
        calls.pop_front();
    }
}

std::size_t ServerQueueProcessorBase::RemoveCanceledCalls(CallContainer_t& calls) {
    std::lock_guard<std::recursive_mutex> lock(m_waitingLock);
    for (auto it = m_waitingCalls.begin(); it != m_waitingCalls.end();) {
        if (it->second->SetCancelStatus() != kCallStillPending) {
            calls.emplace_back(it->first, it->second);
            it = m_waitingCalls.erase(it);
        } else {
            ++it;
        }
    }
    return m_waitingCalls.size();
}

std::shared_ptr<CompleteCallWork> ServerQueueProcessorBase::CreateCompleteCallWork(
    const utf_string& deviceId, const ServerCallController_ptr_t& call) {
    return std::make_shared<CompleteCallWork>(deviceId, call, this);
}

void ServerQueueProcessorBase::CompleteCall(const utf_string& deviceId,
                                            ServerCallController_ptr_t& call,
                                            const utf_char* caller) {
    ServerCallController_ptr_t taken = std::move(call);
    call.reset();
    const utf_string text = CallText(taken);
    if (caller != nullptr) {
        if (ywCore::logger::instance()->is_level_enabled(ywCore::logger::verbose)) {
            const utf_string line =
                utf_string(caller) + " - completing call device ID [" + deviceId + "] : " + text;
            ywCore::logger::instance()->log_message(ywCore::logger::verbose, line.c_str(), false);
        }
    } else {
        YW_LOG_VERBOSE << "completing call device ID [" << deviceId << "] : " << text;
    }
    if (taken) taken->Complete();
}

// ---- process-work queue ----

void ServerQueueProcessorBase::AddProcessWorkQueue(const utf_string& deviceId,
                                                   const ServerCallController_ptr_t& call) {
    YW_LOG_VERBOSE << "device ID [" << deviceId << "] : " << CallText(call);
    std::lock_guard<std::recursive_mutex> lock(m_processWorkLock);
    m_processWork[deviceId] = call;
}

bool ServerQueueProcessorBase::IsProcessWorkCallValid(const utf_string& deviceId,
                                                      const ServerCallController_ptr_t& call) {
    if (!call) return false;
    bool valid = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_processWorkLock);
        const auto it = m_processWork.find(deviceId);
        valid = it == m_processWork.end() || it->second == call;
    }
    YW_LOG_VERBOSE << "device ID [" << deviceId << "], returns flag [" << valid
                   << "] : " << CallText(call);
    return valid;
}

bool ServerQueueProcessorBase::RemoveProcessWorkQueue(const utf_string& deviceId,
                                                      const ServerCallController_ptr_t& call,
                                                      const utf_string* callText) {
    if (!call) {
        YW_LOG_VERBOSE << "device ID [" << deviceId << "], returns flag [0] : NULL";
        return false;
    }
    bool result = true;
    {
        std::lock_guard<std::recursive_mutex> lock(m_processWorkLock);
        const auto it = m_processWork.find(deviceId);
        if (it != m_processWork.end()) {
            if (it->second == call) {
                m_processWork.erase(it);
            } else {
                result = false;
            }
        }
    }
    YW_LOG_VERBOSE << "device ID [" << deviceId << "], returns flag [" << result
                   << "] : " << (callText != nullptr ? *callText : CallText(call));
    return result;
}

std::size_t ServerQueueProcessorBase::GetProcessWorkQueueCount() {
    std::lock_guard<std::recursive_mutex> lock(m_processWorkLock);
    return m_processWork.size();
}

// ---- missed calls ----

bool ServerQueueProcessorBase::IsWaiting(const utf_string& deviceId) {
    std::lock_guard<std::recursive_mutex> lock(m_waitingLock);
    return m_waitingCalls.count(deviceId) != 0;
}

bool ServerQueueProcessorBase::IsMissed(const utf_string& deviceId) {
    std::lock_guard<std::recursive_mutex> lock(m_waitingLock);
    return m_missedCalls.count(deviceId) != 0;
}

void ServerQueueProcessorBase::RemoveMissedDevID(const utf_string& deviceId) {
    std::lock_guard<std::recursive_mutex> lock(m_waitingLock);
    m_missedCalls.erase(deviceId);
}

void ServerQueueProcessorBase::ClearMissedDevIDs() {
    std::vector<utf_string> missed;
    {
        std::lock_guard<std::recursive_mutex> lock(m_waitingLock);
        missed.assign(m_missedCalls.begin(), m_missedCalls.end());
    }
    std::vector<utf_string> expired;
    for (const auto& deviceId : missed) {
        if (!IsWaiting(deviceId) && !IsClientConnected(deviceId)) expired.push_back(deviceId);
    }
    if (expired.empty()) return;
    std::lock_guard<std::recursive_mutex> lock(m_waitingLock);
    for (const auto& deviceId : expired) {
        m_missedCalls.erase(deviceId);
        YW_LOG_VERBOSE << "removed expired device ID [" << deviceId << "]";
    }
}

// ---- thread ----

void ServerQueueProcessorBase::OnWakeup(DWORD waitResult, counter_t counter) {
    {
        se_exception_initializer guard;
        try {
            OnWakeupBegin();
        }
        YW_GUARD_CATCH(guard)
    }
    {
        se_exception_initializer guard;
        try {
            CallContainer_t calls;
            RemoveCanceledCalls(calls);
            DispatchCalls(calls);
        }
        YW_GUARD_CATCH(guard)
    }
    {
        se_exception_initializer guard;
        try {
            CheckClients();
            CheckQueueTimeouts();
            ClearMissedDevIDs();
            NotifyWakeup(waitResult, counter);
            const std::size_t count = GetProcessWorkQueueCount();
            if (count != 0) YW_LOG_VERBOSE << "ProcessWork queue count [" << count << "]";
        }
        YW_GUARD_CATCH(guard)
    }
    {
        se_exception_initializer guard;
        try {
            OnWakeupEnd();
        }
        YW_GUARD_CATCH(guard)
    }
}

}  // namespace ywAsyncRpcCommon
