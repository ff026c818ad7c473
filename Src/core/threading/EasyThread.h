#pragma once
// A dedicated thread with a wake-up loop: it sleeps on a short list of events
// for at most a wake interval, calls OnWakeup each time the wait ends for
// another reason than the shutdown event, and leaves the loop when the
// shutdown event is signalled. Stopping is cooperative: a shutdown event,
// then a bounded wait for the thread.
//
// A subclass whose hooks use its own members must stop the thread in its own
// destructor: by the time ~EasyThreadImpl runs, the derived part is gone and
// the thread must no longer call into it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/base/types.h"
#include "core/threading/RecursiveMutex.h"
#include "core/threading/ResetEvents.h"

namespace boost {
class thread;
}  // namespace boost

namespace ywCore {

// The thread library's identifier of a system thread; 0 means none.
using thread_id_t = std::uint64_t;

// Lower-case hexadecimal without prefix; "{Not-any-thread}" for 0.
utf_string ThreadIdToText(thread_id_t id);

class IEasyThread {
public:
    using counter_t = std::uint64_t;

    virtual ~IEasyThread() = default;

    // False, with no other effect, when the thread runs already.
    virtual bool StartThread() = 0;
    // 0 when the thread has ended (or there was none), 258 when it did not
    // end within the time-out.
    virtual DWORD StopThread(DWORD timeoutMs) = 0;
    virtual int Wakeup() = 0;
    virtual bool IsRunning() = 0;
    virtual bool IsStarted() = 0;
    virtual thread_id_t GetThreadId() = 0;
    virtual thread_id_t GetLastThreadId() = 0;
    virtual event_handle_t GetShutdownEvent() = 0;
    virtual DWORD GetInterval() = 0;
    // Returns the previous interval; takes effect from the next cycle.
    virtual DWORD SetInterval(DWORD ms) = 0;
};

class EasyThreadImpl : public IEasyThread {
public:
    static constexpr DWORD kDefaultInterval = 30000;

    EasyThreadImpl();
    // Stops the thread within 30000 ms or aborts the process.
    ~EasyThreadImpl() override;

    EasyThreadImpl(const EasyThreadImpl&) = delete;
    EasyThreadImpl& operator=(const EasyThreadImpl&) = delete;

    bool StartThread() override;
    DWORD StopThread(DWORD timeoutMs) override;
    int Wakeup() override;
    bool IsRunning() override;
    bool IsStarted() override;
    thread_id_t GetThreadId() override;
    thread_id_t GetLastThreadId() override;
    event_handle_t GetShutdownEvent() override;
    DWORD GetInterval() override;
    DWORD SetInterval(DWORD ms) override;

    // StopThread, and ends the process when the thread does not end in time.
    std::pair<unsigned long, unsigned long> StopAndTerminate(DWORD timeoutMs);

protected:
    // The thread's loop.
    virtual void Run();
    // Refills the wait list; returns the index of the shutdown event in it.
    virtual DWORD GetWaitHandles(std::vector<event_handle_t>& handles, counter_t counter);
    virtual void OnStart();
    virtual void OnWakeup(DWORD waitResult, counter_t counter);
    virtual void OnStop(DWORD waitResult, counter_t counter);
    virtual DWORD GetWaitTimeout(counter_t counter);
    // An empty name suppresses the thread's start and finish lines.
    virtual utf_string GetThreadName() = 0;
    virtual bool IsRunningImpl();

private:
    void ThreadEntry();
    // The thread object's id, or 0 without one.
    static thread_id_t IdOf(boost::thread& thread);

    std::atomic<DWORD> m_interval{kDefaultInterval};
    std::atomic<std::uint64_t> m_started{0};
    RecursiveMutex m_lock;
    autoresetevent m_wakeup;
    manualresetevent m_shutdown;
    std::atomic<thread_id_t> m_lastThreadId{0};
    std::unique_ptr<boost::thread> m_thread;
    // Id of the thread object held, readable without the lock.
    std::atomic<thread_id_t> m_heldThreadId{0};
    std::atomic<std::uint64_t> m_running{0};
};

}  // namespace ywCore
