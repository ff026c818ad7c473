#include "core/threading/ThreadpoolDynamic.h"

#include <algorithm>
#include <boost/thread/thread.hpp>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"
#include "core/threading/Stopwatch.h"
#include "core/threading/ThreadName.h"

namespace ywCore {

namespace {

// Waiting time for each thread of a shutdown once one thread failed to stop.
constexpr DWORD kFailedStopFollowUpMs = 100;

// Signals an event when the scope ends, whatever the path.
class SetOnExit {
public:
    explicit SetOnExit(eventbase& event) : m_event(event) {}
    ~SetOnExit() { m_event.set(); }
    SetOnExit(const SetOnExit&) = delete;
    SetOnExit& operator=(const SetOnExit&) = delete;

private:
    eventbase& m_event;
};

}  // namespace

// ---------------------------------------------------------------------------
// threadinfo_t and WorkItem_t

void ThreadpoolDynamic::threadinfo_t::MarkFinished() {
    std::lock_guard<RecursiveMutex> guard(lock);
    if (detached.load() != 0) return;
    detached.store(1);
    if (thread && thread->joinable()) thread->detach();
    finished.set();
}

void ThreadpoolDynamic::threadinfo_t::Interrupt() {
    std::lock_guard<RecursiveMutex> guard(lock);
    if (detached.load() != 0) return;
    if (thread) thread->interrupt();
}

bool ThreadpoolDynamic::threadinfo_t::IsJoinable() {
    std::lock_guard<RecursiveMutex> guard(lock);
    if (detached.load() != 0) return false;
    return thread && thread->joinable();
}

bool ThreadpoolDynamic::threadinfo_t::WaitFinished(DWORD timeoutMs) {
    if (!IsJoinable()) return true;
    // Not under the lock: MarkFinished needs it to signal the event.
    return WaitForSingleEvent(finished.GetHandle(), timeoutMs) == 0;
}

ThreadpoolDynamic::WorkItem_t::WorkItem_t(std::atomic<std::uint64_t>* busyCounter,
                                          threadwork_ptr_t w)
    : busy(busyCounter), work(std::move(w)) {
    busy->fetch_add(1);
}

ThreadpoolDynamic::WorkItem_t::~WorkItem_t() {
    work.reset();
    // A shutdown may have brought the counter to 0 already.
    std::uint64_t current = busy->load();
    while (current != 0 && !busy->compare_exchange_weak(current, current - 1)) {
    }
}

// ---------------------------------------------------------------------------
// Construction and settings

ThreadpoolDynamic::ThreadpoolDynamic(const utf_string& name, int minThreads, int maxThreads,
                                     std::size_t queueSize, ICommandScheduler* scheduler)
    : m_minThreads(minThreads),
      m_maxThreads(maxThreads),
      m_scheduler(scheduler),
      m_queueBound(queueSize),
      m_name(name) {
    VerifyMinThreads(minThreads);
    VerifyMaxThreads(maxThreads);
    m_notFull.set();
    YW_LOG_VERBOSE << "thread pool min [" << minThreads << "], max [" << maxThreads
                   << "], queue size [" << queueSize << "]";
}

ThreadpoolDynamic::ThreadpoolDynamic(const utf_string& name, int size, std::size_t queueSize,
                                     ICommandScheduler* scheduler)
    : m_minThreads(size),
      m_maxThreads(size),
      m_scheduler(scheduler),
      m_queueBound(queueSize),
      m_name(name) {
    VerifyMinThreads(size);
    VerifyMaxThreads(size);
    m_notFull.set();
    YW_LOG_VERBOSE << "thread pool size [" << size << "], min [" << size << "], max [" << size
                   << "], queue size [" << queueSize << "]";
}

ThreadpoolDynamic::~ThreadpoolDynamic() {
    ThreadpoolDynamic::shutdown(kDestructorShutdownMs);
}

void ThreadpoolDynamic::VerifyMinThreads(int n) {
    if (n > 0) return;
    YW_LOG_ERROR << "error: minimum number of threads must be more than zero.";
    throw std::runtime_error(
        "ThreadpoolDynamic::SetMinThreads() - error: minimum number of threads must be more "
        "than zero.");
}

void ThreadpoolDynamic::VerifyMaxThreads(int n) {
    if (n >= m_minThreads.load()) return;
    YW_LOG_ERROR << "error: maximum number of threads must be greater than minimum number.";
    throw std::runtime_error(
        "ThreadpoolDynamic::SetMinThreads() - error: maximum number of threads must be greater "
        "than minimum number.");
}

void ThreadpoolDynamic::SetMinThreads(int n) {
    VerifyMinThreads(n);
    if (n == m_minThreads.load()) return;
    const std::int64_t previous = m_minThreads.exchange(n);
    if (n < previous) {
        // Threads now in surplus start waiting with the idle time-out.
        WakeAllThreads();
    } else {
        AdjustThreads(0);
    }
}

void ThreadpoolDynamic::SetMaxThreads(int n) {
    VerifyMaxThreads(n);
    if (n == m_maxThreads.load()) return;
    m_maxThreads.store(n);
    AdjustThreads(0);
}

void ThreadpoolDynamic::SetIdleTimeout(DWORD ms) {
    m_idleTimeoutMs.store(ms);
}

// ---------------------------------------------------------------------------
// Submission, start and queries

void ThreadpoolDynamic::submitwork(IThreadwork* work) {
    threadwork_ptr_t shared;
    try {
        shared = threadwork_ptr_t(work);
    } catch (...) {
        delete work;
        throw;
    }
    submitwork(shared);
}

void ThreadpoolDynamic::submitwork(const threadwork_ptr_t& work) {
    submitwork(work, event_handle_t());
}

bool ThreadpoolDynamic::submitwork(const threadwork_ptr_t& work,
                                   const event_handle_t& cancelEvent) {
    if (m_started.load() == 0) throw threadpool_shutdown_exception();
    if (!work) {
        throw std::runtime_error(
            "ThreadpoolDynamic::submitwork() - invalid parameter: work pointer is NULL.");
    }
    AttachWork(work.get());
    AdjustThreads(1);

    // No lock held while the queue is full.
    if (cancelEvent) {
        const event_handle_t handles[2] = {m_notFull.GetHandle(), cancelEvent};
        if (WaitForMultipleEvents(2, handles, false, INFINITE) != 0) return false;
    } else {
        WaitForSingleEvent(m_notFull.GetHandle(), INFINITE);
    }
    {
        std::lock_guard<RecursiveMutex> lock(m_queueLock);
        // A shutdown that released this submitter has stopped the pool: the
        // work must not sit in the queue of a stopped pool.
        if (m_started.load() == 0) throw threadpool_shutdown_exception();
        m_queue.push_back(work);
        if (m_queue.size() >= m_queueBound) m_notFull.reset();
        m_workAvailable.set();
    }
    AdjustThreads(0);
    return true;
}

int ThreadpoolDynamic::start() {
    if (m_started.load() != 0) return static_cast<int>(GetThreadCount());

    std::lock_guard<std::mutex> lifecycle(m_lifecycleLock);
    std::lock_guard<RecursiveMutex> lock(m_poolLock);
    if (!m_threads.empty()) {
        YW_LOG_ERROR << "error: already started.";
        throw std::runtime_error("ThreadpoolDynamic::start() - error: already started.");
    }
    YW_LOG_VERBOSE << "thread pool min [" << m_minThreads.load() << "], max ["
                   << m_maxThreads.load() << "], queue size [" << m_queueBound << "]";
    m_started.store(1);
    m_shutdownEvent.reset();
    CreateThreadsImpl(static_cast<int>(m_minThreads.load()));
    return static_cast<int>(m_threads.size());
}

std::size_t ThreadpoolDynamic::GetQueueSize() {
    std::lock_guard<RecursiveMutex> lock(m_queueLock);
    return m_queue.size();
}

bool ThreadpoolDynamic::IsStarted() {
    return m_started.load() != 0;
}

event_handle_t ThreadpoolDynamic::GetShutdownEvent() {
    return m_shutdownEvent.GetHandle();
}

ICommandScheduler* ThreadpoolDynamic::GetScheduler() {
    return m_scheduler;
}

ICriticalErrorHandler* ThreadpoolDynamic::GetCriticalErrorHandlerPtr() {
    return static_cast<ICriticalErrorHandler*>(this);
}

ICriticalErrorHandler::handler_t ThreadpoolDynamic::GetCriticalErrorHandler() {
    return GetProcessCriticalErrorHandler().GetCriticalErrorHandler();
}

std::size_t ThreadpoolDynamic::GetThreadCount() {
    std::lock_guard<RecursiveMutex> lock(m_poolLock);
    return m_threads.size();
}

DWORD ThreadpoolDynamic::GetIdleWaitTimeout() {
    const std::int64_t live = static_cast<std::int64_t>(m_liveThreads.load());
    if (live > m_minThreads.load()) return m_idleTimeoutMs.load();
    return INFINITE;
}

void ThreadpoolDynamic::WakeAllThreads() {
    std::lock_guard<RecursiveMutex> lock(m_poolLock);
    for (auto& entry : m_threads) entry.second->wake.set();
}

void ThreadpoolDynamic::OnPoolThreadStart(threadinfo_t& /*info*/) {}

void ThreadpoolDynamic::OnPoolThreadStop(threadinfo_t& /*info*/) {}

// ---------------------------------------------------------------------------
// Threads

void ThreadpoolDynamic::AdjustThreads(std::size_t extra) {
    const std::int64_t minimum = m_minThreads.load();
    std::int64_t live = static_cast<std::int64_t>(m_liveThreads.load());
    if (minimum > live) CreateThreads(static_cast<int>(minimum - live));

    const std::int64_t maximum = m_maxThreads.load();
    live = static_cast<std::int64_t>(m_liveThreads.load());
    if (maximum > live && minimum < maximum) {
        std::uint64_t target = GetQueueSize() + m_busy.load() + extra;
        if (target > static_cast<std::uint64_t>(maximum)) target = maximum;
        if (static_cast<std::int64_t>(target) > live) {
            CreateThreads(static_cast<int>(static_cast<std::int64_t>(target) - live));
        }
    }
}

int ThreadpoolDynamic::CreateThreads(int n) {
    if (n <= 0 || m_started.load() == 0) return 0;
    std::lock_guard<RecursiveMutex> lock(m_poolLock);
    return CreateThreadsImpl(n);
}

int ThreadpoolDynamic::CreateThreadsImpl(int n) {
    if (n <= 0 || m_started.load() == 0) return 0;
    se_exception_initializer guard;
    for (int attempt = 0; attempt < n; ++attempt) {
        const std::int64_t maximum = m_maxThreads.load();
        if (static_cast<std::int64_t>(m_threads.size()) >= maximum) break;

        // An error here reaches the caller.
        auto info = std::make_shared<threadinfo_t>(this);
        // The new thread waits for this before it looks itself up.
        SetOnExit readyOnExit(info->ready);
        guard.clear();
        try {
            // The thread holds its own reference, so the record outlives the
            // thread's last use of it even when registration fails.
            auto thread = std::make_shared<boost::thread>([info] { threadfuncImpl(info.get()); });
            const auto id = static_cast<thread_id_t>(thread->native_handle());
            m_liveThreads.fetch_add(1);
            {
                std::lock_guard<RecursiveMutex> infoLock(info->lock);
                info->thread = std::move(thread);
                info->id = id;
            }
            m_threads[id] = info;
        }
        YW_GUARD_CATCH(guard)
        if (guard.size() != 0) OnCriticalError(guard.GetLastErrorCode(0), guard.GetErrorText());
    }
    return static_cast<int>(m_threads.size());
}

unsigned int ThreadpoolDynamic::threadfuncImpl(void* param) {
    auto* info = static_cast<threadinfo_t*>(param);
    ThreadpoolDynamic* const pool = info->pool;
    se_exception_initializer guard;
    bool ready = false;
    try {
        const event_handle_t handles[2] = {info->ready.GetHandle(), pool->GetShutdownEvent()};
        if (WaitForMultipleEvents(2, handles, false, INFINITE) != 0) {
            throw std::runtime_error(
                "ThreadpoolDynamic::threadfuncImpl - failed to wait for ready event");
        }
        ready = true;
        const std::shared_ptr<threadinfo_t> self = pool->FindThreadInfo(info->id);
        if (self) {
            pool->runhandler(*self);
        } else {
            YW_LOG_WARN << "failed to get thread information, thread ID ["
                        << ThreadIdToText(info->id) << "]";
        }
    }
    YW_GUARD_CATCH(guard)

    // Every way out unregisters the thread and marks it finished, so that a
    // shutdown never waits for a thread that has already gone.
    guard.clear();
    try {
        // The creator stores the id before it signals the ready event, and
        // signals it on every path.
        if (!ready) WaitForSingleEvent(info->ready.GetHandle(), INFINITE);
        pool->ThreadExit(info->id);
    }
    YW_GUARD_CATCH(guard)
    // From here on the pool may be gone.
    info->MarkFinished();
    return 0;
}

void ThreadpoolDynamic::runhandler(threadinfo_t& info) {
    if (!m_name.empty()) {
        YW_LOG_INFO << "Thread starting [" << m_name << "]";
        SetCurrentThreadName(m_name);
    }
    OnPoolThreadStart(info);

    const event_handle_t handles[3] = {m_workAvailable.GetHandle(), info.wake.GetHandle(),
                                       m_shutdownEvent.GetHandle()};
    DWORD code = 0;
    bool endedByWork = false;
    for (;;) {
        const DWORD result = WaitForMultipleEvents(3, handles, false, GetIdleWaitTimeout());
        if (result == 0) {
            if (m_started.load() == 0) {
                code = 0;
                break;
            }
            if (!RunOneWork()) {
                endedByWork = true;
                break;
            }
            continue;
        }
        if (m_started.load() == 0) {
            code = result;
            break;
        }
        if (result == 1) {
            YW_LOG_VERBOSE << "maintenance for thread ID [" << ThreadIdToText(info.id)
                           << "], wait code [" << result << "], alive flag ["
                           << (m_started.load() != 0 ? 1 : 0) << "]";
            continue;
        }
        if (result == WAIT_TIMEOUT) {
            if (RetireIdleThread(info.id)) {
                // A work queued while this thread was still counted as live
                // found no reason for a new thread: look again now that it
                // no longer counts.
                AdjustThreads(0);
                code = result;
                break;
            }
            YW_LOG_VERBOSE << "timeout for thread ID [" << ThreadIdToText(info.id)
                           << "], wait code [" << result << "], alive flag ["
                           << (m_started.load() != 0 ? 1 : 0) << "]";
            continue;
        }
        code = result;
        break;
    }
    if (!endedByWork) {
        YW_LOG_VERBOSE << "shutdown thread ID [" << ThreadIdToText(info.id) << "], wait code ["
                       << code << "], alive flag [" << (m_started.load() != 0 ? 1 : 0) << "]";
    }
    OnPoolThreadStop(info);
    if (!m_name.empty()) YW_LOG_INFO << "Thread finishing [" << m_name << "]";
}

bool ThreadpoolDynamic::RunOneWork() {
    std::shared_ptr<WorkItem_t> item = GetNextWork();
    if (!item || !item->work) return true;
    IThreadwork* const work = item->work.get();

    se_exception_initializer guard;
    try {
        const utf_string name = work->GetName();
        {
            const RoutineLogScope routine(work->IsRoutine());
            if (!name.empty()) {
                YW_LOG(work->HasQuietStart() ? logger::verbose : logger::info)
                    << "Work [" << name << "] starting in [" << m_name << "]";
            }
            work->execute();
        }
        // The work may have found out while it ran that it is routine.
        const RoutineLogScope routine(work->IsRoutine());
        if (!name.empty()) YW_LOG_INFO << "Work [" << name << "] finishing in [" << m_name << "]";
    } catch (const thread_shutdown_exception&) {
        // The work ends its thread and does not count as completed.
        item.reset();
        return false;
    }
    YW_GUARD_CATCH(guard)

    try {
        CompleteWork(work);
    }
    YW_GUARD_CATCH(guard)
    item.reset();
    return true;
}

bool ThreadpoolDynamic::RetireIdleThread(thread_id_t id) {
    std::lock_guard<RecursiveMutex> lock(m_poolLock);
    if (static_cast<std::int64_t>(m_threads.size()) <= m_minThreads.load()) return false;
    ThreadRemove(id, false);
    return true;
}

std::shared_ptr<ThreadpoolDynamic::WorkItem_t> ThreadpoolDynamic::GetNextWork() {
    std::lock_guard<RecursiveMutex> lock(m_queueLock);
    if (m_queue.empty()) {
        m_workAvailable.reset();
        return {};
    }
    auto item = std::make_shared<WorkItem_t>(&m_busy, m_queue.front());
    m_queue.pop_front();
    m_notFull.set();
    if (m_queue.empty()) {
        m_workAvailable.reset();
    } else {
        m_workAvailable.set();
    }
    return item;
}

std::shared_ptr<ThreadpoolDynamic::threadinfo_t> ThreadpoolDynamic::FindThreadInfo(thread_id_t id) {
    std::lock_guard<RecursiveMutex> lock(m_poolLock);
    const auto found = m_threads.find(id);
    if (found == m_threads.end()) return {};
    return found->second;
}

std::size_t ThreadpoolDynamic::ThreadRemove(thread_id_t id, bool quiet) {
    std::lock_guard<RecursiveMutex> lock(m_poolLock);
    const auto found = m_threads.find(id);
    if (found != m_threads.end()) {
        m_liveThreads.fetch_sub(1);
        m_leaving[id] = found->second;
        m_threads.erase(found);
        YW_LOG_VERBOSE << "removing thread ID [" << ThreadIdToText(id) << "]";
    } else if (!quiet) {
        YW_LOG_VERBOSE << "failed to find thread ID [" << ThreadIdToText(id) << "]";
    }
    return m_threads.size();
}

void ThreadpoolDynamic::ThreadExit(thread_id_t id) {
    std::lock_guard<RecursiveMutex> lock(m_poolLock);
    ThreadRemove(id, true);
    m_leaving.erase(id);
}

// ---------------------------------------------------------------------------
// Shutdown

std::size_t ThreadpoolDynamic::GetThreads(std::vector<std::shared_ptr<threadinfo_t>>& threads) {
    std::lock_guard<RecursiveMutex> lock(m_poolLock);
    threads.clear();
    threads.reserve(m_threads.size());
    for (const auto& entry : m_threads) threads.push_back(entry.second);
    return threads.size();
}

void ThreadpoolDynamic::ThreadsClear() {
    std::lock_guard<RecursiveMutex> lock(m_poolLock);
    YW_LOG_VERBOSE << "thread counters: atomic [" << m_liveThreads.load() << "], pool ["
                   << m_threads.size() << "]";
    m_liveThreads.store(0);
    m_threads.clear();
    m_leaving.clear();
}

bool ThreadpoolDynamic::shutdown(DWORD timeoutMs) {
    if (m_started.load() == 0) return true;
    std::lock_guard<std::mutex> lifecycle(m_lifecycleLock);
    // Another shutdown may have stopped the pool while this one waited.
    if (m_started.exchange(0) == 0) return true;
    const CountdownTimer_t countdown(timeoutMs);

    std::vector<std::shared_ptr<threadinfo_t>> threads;
    std::size_t registered = 0;
    {
        std::lock_guard<RecursiveMutex> lock(m_poolLock);
        registered = GetThreads(threads);
        // Retired threads still finishing are waited for after the others.
        for (const auto& entry : m_leaving) threads.push_back(entry.second);
    }
    m_shutdownEvent.set();
    YW_LOG_VERBOSE << "called with [" << timeoutMs << "] ms timeout, threads [" << registered
                   << "]";
    for (auto& thread : threads) thread->Interrupt();

    std::size_t failures = 0;
    for (auto& thread : threads) {
        const DWORD wait = failures == 0 ? timeoutMs : kFailedStopFollowUpMs;
        if (thread->WaitFinished(wait)) continue;
        ++failures;
        const utf_string id = ThreadIdToText(thread->id);
        YW_LOG_ERROR << "failed to stop thread, id [" << id << "]";
        std::fprintf(stdout, "%s - failed to stop thread, id [%s]\n", __PRETTY_FUNCTION__,
                     id.c_str());
        std::fflush(stdout);
    }
    if (failures != 0) {
        YW_LOG_ERROR << "failed to stop [" << failures << "] threads, terminating!)";
        logger::instance()->flush();
        std::fprintf(stdout, "%s - failed to stop [%zu] threads, terminating!)\n",
                     __PRETTY_FUNCTION__, failures);
        std::fflush(stdout);
        std::abort();
    }

    threads.clear();
    ThreadsClear();
    std::deque<threadwork_ptr_t> dropped;
    {
        std::lock_guard<RecursiveMutex> lock(m_queueLock);
        dropped.swap(m_queue);
        m_notFull.set();
        m_workAvailable.reset();
    }
    const std::size_t droppedCount = dropped.size();
    // Released outside the lock: a work's destructor may do anything.
    dropped.clear();

    for (std::uint64_t busy = m_busy.load(); busy != 0; busy = m_busy.load()) {
        m_busy.compare_exchange_weak(busy, busy - 1);
    }

    YW_LOG_VERBOSE << "completed, elapsed [" << countdown.GetElapsedSeconds()
                   << "] s, threads terminated [" << 0 << "], works dropped [" << droppedCount
                   << "]";
    return true;
}

}  // namespace ywCore
