#pragma once
// Thread works: named units of work that a thread pool runs on one of its
// threads. A work knows the pool it was submitted to and carries a
// completion event that the pool signals once the work has run.
#include <atomic>
#include <exception>
#include <functional>
#include <memory>

#include "core/base/types.h"
#include "core/threading/RecursiveMutex.h"
#include "core/threading/ResetEvents.h"

namespace ywCore {

class IThreadpool;

class IThreadwork {
public:
    virtual ~IThreadwork() = default;

    // The work itself; runs on a pool thread.
    virtual void execute() = 0;
    // Shares ownership of the completion event; creates it when absent.
    virtual event_handle_t GetCompletionEvent() = 0;
    // The pool the work is attached to; throws w32_exception (34) without one.
    virtual IThreadpool& GetThreadpoolRef() = 0;
    virtual const utf_string& GetName() = 0;
    // Attaches the work to a pool (null detaches it) and makes an existing
    // completion event not signalled. Throws w32_exception (34) when another
    // pool is attached already.
    virtual void SetThreadpoolPtr(IThreadpool* pool) = 0;
    // Signals the completion event; creates it when absent, so a completion
    // before anybody asked for the event is not lost.
    virtual void SetCompleted() = 0;
    // Routine work (a liveness ping and its answer): the pool runs it, and
    // writes its own lines about it, with info lines at verbose.
    virtual bool IsRoutine() const { return false; }
    // The pool's line at the work's start is verbose: the work only waits
    // there for what it is to do and names it itself.
    virtual bool HasQuietStart() const { return false; }
};

using threadwork_ptr_t = std::shared_ptr<IThreadwork>;

// The base of every work of the system.
class threadwork : public IThreadwork {
public:
    explicit threadwork(const utf_string& name);
    ~threadwork() override;

    threadwork(const threadwork&) = delete;
    threadwork& operator=(const threadwork&) = delete;

    event_handle_t GetCompletionEvent() override;
    IThreadpool& GetThreadpoolRef() override;
    const utf_string& GetName() override;
    void SetThreadpoolPtr(IThreadpool* pool) override;
    void SetCompleted() override;

    // The completion event, created not signalled on first need.
    manualresetevent& GetCompletionEventRef();
    // Resets an existing completion event; false when there is none.
    bool ResetCompletionEvent();
    // With check set, refuses to move an attached work to another pool.
    void SetThreadpoolPtrImpl(IThreadpool* pool, bool check);

    // A work made during routine work is routine itself; a work may also
    // find out that it is once it runs.
    bool IsRoutine() const override { return m_routine.load(); }
    void SetRoutine(bool routine) { m_routine.store(routine); }
    bool HasQuietStart() const override { return m_quietStart; }

protected:
    void SetQuietStart() { m_quietStart = true; }

private:
    RecursiveMutex m_lock;
    std::atomic<IThreadpool*> m_pool{nullptr};
    std::unique_ptr<manualresetevent> m_completion;
    const utf_string m_name;
    std::atomic<bool> m_routine;
    bool m_quietStart = false;
};

// Thrown by a work's execute to end the pool thread that runs it; the work
// is not marked completed.
class thread_shutdown_exception : public std::exception {
public:
    const char* what() const noexcept override { return "thread_shutdown_exception"; }
};

// Thrown by submitwork of a pool that is not started.
class threadpool_shutdown_exception : public std::exception {
public:
    const char* what() const noexcept override { return "threadpool_shutdown_exception"; }
};

}  // namespace ywCore
