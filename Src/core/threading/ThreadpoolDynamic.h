#pragma once
// A thread pool whose thread count grows from a minimum towards a maximum
// while works wait, and shrinks back to the minimum when surplus threads stay
// idle for the idle time-out. Works wait in one first-in-first-out queue with
// a soft bound; a submitter blocks while the queue is full.
//
// Stopping is cooperative: shutdown signals the shutdown event and waits for
// every thread; a thread that does not finish in time aborts the process.
// Works still queued at shutdown are dropped unrun, and their completion
// events stay unsignalled (the event means "has run").
//
// Locks: the pool lock guards the thread registry and thread creation, the
// queue lock the queue and its two events; no code path holds both.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/base/types.h"
#include "core/threading/CriticalError.h"
#include "core/threading/EasyThread.h"
#include "core/threading/IThreadpool.h"
#include "core/threading/RecursiveMutex.h"
#include "core/threading/ResetEvents.h"
#include "core/threading/threadwork.h"

namespace boost {
class thread;
}  // namespace boost

namespace ywCore {

class ICommandScheduler;

class ThreadpoolDynamic : public IThreadpool, public CriticalErrorHandlerImpl {
public:
    static constexpr DWORD kDefaultIdleTimeoutMs = 10000;
    static constexpr DWORD kDestructorShutdownMs = 10000;

    // One pool thread. The registry owns it; the running thread keeps a
    // reference of its own until it has finished.
    struct threadinfo_t {
        explicit threadinfo_t(ThreadpoolDynamic* owner) : pool(owner) {}

        threadinfo_t(const threadinfo_t&) = delete;
        threadinfo_t& operator=(const threadinfo_t&) = delete;

        // Once only: detaches the thread object and signals the finished
        // event. The thread must not touch its pool after this.
        void MarkFinished();
        // Requests cooperative interruption unless finished.
        void Interrupt();
        bool IsJoinable();
        // True when finished (or not joinable) within the time-out.
        bool WaitFinished(DWORD timeoutMs);

        autoresetevent wake;
        ThreadpoolDynamic* const pool;
        manualresetevent ready;
        manualresetevent finished;
        RecursiveMutex lock;
        std::shared_ptr<boost::thread> thread;
        thread_id_t id = 0;
        std::atomic<std::uint64_t> detached{0};
    };

    // A work taken from the queue; counts as busy while it exists.
    struct WorkItem_t {
        WorkItem_t(std::atomic<std::uint64_t>* busyCounter, threadwork_ptr_t w);
        ~WorkItem_t();

        WorkItem_t(const WorkItem_t&) = delete;
        WorkItem_t& operator=(const WorkItem_t&) = delete;

        std::atomic<std::uint64_t>* const busy;
        threadwork_ptr_t work;
    };

    // Throws std::runtime_error for invalid counts; starts no thread.
    ThreadpoolDynamic(const utf_string& name, int minThreads, int maxThreads, std::size_t queueSize,
                      ICommandScheduler* scheduler);
    // A fixed-size pool: minimum and maximum are both size.
    ThreadpoolDynamic(const utf_string& name, int size, std::size_t queueSize,
                      ICommandScheduler* scheduler);
    // Shuts a running pool down with 10000 ms; queued works are released
    // unrun. A subclass that overrides the thread hooks must shut the pool
    // down in its own destructor.
    ~ThreadpoolDynamic() override;

    ThreadpoolDynamic(const ThreadpoolDynamic&) = delete;
    ThreadpoolDynamic& operator=(const ThreadpoolDynamic&) = delete;

    // IThreadpool.
    void submitwork(IThreadwork* work) override;
    void submitwork(const threadwork_ptr_t& work) override;
    // submitwork, except that a full queue is waited for only until the
    // cancel event is signalled: false then, and the work is not queued.
    // The scheduler submits this way with its stop event, so that a thread
    // blocked on a full queue can still be stopped.
    bool submitwork(const threadwork_ptr_t& work, const event_handle_t& cancelEvent);
    std::size_t GetQueueSize() override;
    bool IsStarted() override;
    event_handle_t GetShutdownEvent() override;
    int start() override;
    bool shutdown(DWORD timeoutMs) override;
    ICommandScheduler* GetScheduler() override;
    ICriticalErrorHandler* GetCriticalErrorHandlerPtr() override;

    // Critical errors of the pool go to the process-wide handler.
    handler_t GetCriticalErrorHandler() override;

    // Thread counts and the idle time-out; the setters may be called at any
    // time, also while threads run.
    void VerifyMinThreads(int n);
    void VerifyMaxThreads(int n);
    void SetMinThreads(int n);
    void SetMaxThreads(int n);
    void SetIdleTimeout(DWORD ms);
    int GetMinThreads() const { return static_cast<int>(m_minThreads.load()); }
    int GetMaxThreads() const { return static_cast<int>(m_maxThreads.load()); }
    DWORD GetIdleTimeout() const { return m_idleTimeoutMs.load(); }
    std::size_t GetQueueBound() const { return m_queueBound; }
    const utf_string& GetName() const { return m_name; }

    // Registered threads.
    std::size_t GetThreadCount();
    // The idle time-out while surplus threads exist, otherwise INFINITE.
    DWORD GetIdleWaitTimeout();
    // Signals the wake event of every registered thread.
    void WakeAllThreads();

protected:
    // Called on every pool thread when it enters and when it leaves its run
    // loop.
    virtual void OnPoolThreadStart(threadinfo_t& info);
    virtual void OnPoolThreadStop(threadinfo_t& info);

    // The growth rule: one thread per outstanding work (queued, running,
    // plus extra), between the minimum and the maximum.
    void AdjustThreads(std::size_t extra);
    int CreateThreads(int n);
    // The caller holds the pool lock.
    int CreateThreadsImpl(int n);
    static unsigned int threadfuncImpl(void* param);
    void runhandler(threadinfo_t& info);
    bool RetireIdleThread(thread_id_t id);
    std::shared_ptr<WorkItem_t> GetNextWork();
    std::shared_ptr<threadinfo_t> FindThreadInfo(thread_id_t id);
    std::size_t ThreadRemove(thread_id_t id, bool quiet);
    std::size_t GetThreads(std::vector<std::shared_ptr<threadinfo_t>>& threads);
    void ThreadsClear();

private:
    // Runs the next queued work on the calling pool thread; false when the
    // work ended the thread with thread_shutdown_exception.
    bool RunOneWork();
    // The last step of a pool thread that touches the pool: unregisters it
    // and forgets it as a leaving thread.
    void ThreadExit(thread_id_t id);

    manualresetevent m_shutdownEvent;
    std::atomic<std::uint64_t> m_started{0};
    std::atomic<std::int64_t> m_minThreads;
    std::atomic<std::int64_t> m_maxThreads;
    std::atomic<std::uint64_t> m_idleTimeoutMs{kDefaultIdleTimeoutMs};
    RecursiveMutex m_poolLock;
    std::map<thread_id_t, std::shared_ptr<threadinfo_t>> m_threads;
    // Threads removed from the registry (retired) that still run their last
    // steps, which use the pool: shutdown waits for them too, so that the
    // pool is not destroyed under them.
    std::map<thread_id_t, std::shared_ptr<threadinfo_t>> m_leaving;
    std::atomic<std::uint64_t> m_liveThreads{0};
    std::atomic<std::uint64_t> m_busy{0};
    ICommandScheduler* const m_scheduler;
    RecursiveMutex m_queueLock;
    std::deque<threadwork_ptr_t> m_queue;
    const std::size_t m_queueBound;
    manualresetevent m_notFull;
    // Auto-reset: one queued work wakes one idle thread, and a take that
    // leaves works behind wakes the next, so idle threads do not all wake
    // for every work only to find the queue empty again.
    autoresetevent m_workAvailable;
    const utf_string m_name;
    // Serialises start and shutdown, so that a start cannot slip in while a
    // shutdown is still emptying the registry and the queue.
    std::mutex m_lifecycleLock;
};

}  // namespace ywCore
