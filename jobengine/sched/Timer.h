#pragma once
// The job engine's alarm clock: a POSIX timer on the real-time clock and a
// thread of its own that takes the timer's SIGUSR2 with a synchronous wait
// and calls the owner's callback with the wake-up time.
//
// Each expiry is sent to that thread alone (it blocks every signal), so no
// other thread of the process needs SIGUSR2 blocked for the expiry not to
// end the process. Only the kernel's notice of this timer's expiry
// (si_code SI_TIMER with this timer's value) counts as one: `close` wakes
// the thread with a SIGUSR2 queued to that thread alone, and a SIGUSR2
// that anyone sends with kill or sigqueue and the thread takes is consumed
// and ignored.
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "jobengine/records/TimeText.h"

namespace JobEngine {
namespace Scheduler {

class Timer {
public:
    using Callback_t = std::function<void(const Datetime_t&)>;

    // Creates no system object.
    Timer() = default;
    // Closes the timer, then lets the callback go.
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Creates the POSIX timer and starts the waiting thread; does nothing
    // for a part that already exists. Throws SchedulerTimerException ("Failed
    // to create timer: " / "Failed to start timer thread: " + the system's
    // text), logged first; what was done before the failure stays.
    void Initialize();
    // Replaces the callback; it must not be empty. It runs on the timer's
    // thread without any lock of the timer held, so it may call `set` and
    // `disarm`, and it must not let an exception escape.
    void set_callback(Callback_t callback);
    // Whether the timer exists and its thread runs.
    bool valid() const;
    // Arms the one-shot timer for `when`, relative to now in whole seconds
    // (a time already past, or this second, expires at once). False when the
    // timer is not valid (nothing logged) or the arming failed (logged).
    bool set(const Datetime_t& when);
    // Stops a pending expiry; true when the timer is not valid.
    bool disarm();
    // Deletes the POSIX timer and stops and joins the thread; a callback
    // that is running completes first. `Initialize` may follow.
    void close();

private:
    // Reports the thread's id once its signals are blocked.
    void WaitLoop(std::promise<pid_t> started);
    void Fire();

    mutable std::mutex m_stateLock;
    bool m_created = false;
    timer_t m_timer{};
    // Read by the waiting thread between its waits.
    std::atomic<bool> m_running{false};
    bool m_threadStarted = false;
    pid_t m_threadTid = 0;
    std::thread m_thread;

    std::mutex m_callbackLock;
    bool m_callbackSet = false;
    Callback_t m_callback;
};

}  // namespace Scheduler
}  // namespace JobEngine
