#pragma once
// The job engine's one alarm clock: a POSIX per-process timer on the
// real-time clock that notifies with SIGUSR2, and a thread of its own that
// takes that signal with a synchronous wait and calls the owner's callback
// with the wake-up time.
//
// SIGUSR2 must be blocked in every thread of the process (the program blocks
// it in its main thread before any other thread starts), so that the
// timer's thread is its only receiver; hence one timer per process. Only a
// signal the kernel sends for a timer expiry (si_code SI_TIMER) counts as
// one: `close` wakes the thread with a SIGUSR2 queued to that thread alone,
// and a SIGUSR2 that anyone sends with kill or sigqueue is consumed and
// ignored.
#include <time.h>

#include <atomic>
#include <functional>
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
    void WaitLoop();
    void Fire();

    mutable std::mutex m_stateLock;
    bool m_created = false;
    timer_t m_timer{};
    // Read by the waiting thread between its waits.
    std::atomic<bool> m_running{false};
    bool m_threadStarted = false;
    std::thread m_thread;

    std::mutex m_callbackLock;
    bool m_callbackSet = false;
    Callback_t m_callback;
};

}  // namespace Scheduler
}  // namespace JobEngine
