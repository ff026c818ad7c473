#pragma once
// The job engine's alarm clock: one timer on the real-time clock, armed for
// a wall-clock time, and a thread of its own that calls the owner's
// callback with the wake-up time when that time comes.
//
// The timer is a timerfd armed for its absolute time with cancellation on
// clock changes: a step of the wall clock forward neither fires it early
// (it fires when the clock reaches the time) nor makes it late, and any
// step (forward or back) wakes the thread, which calls the clock callback
// so that the owner can look at its times again and re-arm. No signal is
// involved: nothing another thread or process sends can fire it.
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "core/host/UniqueFd.h"
#include "jobengine/records/TimeText.h"

namespace JobEngine {
namespace Scheduler {

class Timer {
public:
    using Callback_t = std::function<void(const Datetime_t&)>;
    using ClockCallback_t = std::function<void()>;

    // Creates no system object.
    Timer() = default;
    // Closes the timer, then lets the callbacks go.
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Creates the timer and starts the waiting thread; does nothing for a
    // part that already exists. Throws SchedulerTimerException ("Failed to
    // create timer: " / "Failed to start timer thread: " + the system's
    // text), logged first; what was done before the failure stays.
    void Initialize();
    // Replace the callbacks; they run on the timer's thread without any lock
    // of the timer held, so they may call `set` and `disarm`, and they must
    // not let an exception escape. The expiry callback gets the wake-up
    // time; the clock callback runs after each step of the wall clock.
    void set_callback(Callback_t callback);
    void set_clock_callback(ClockCallback_t callback);
    // Whether the timer exists and its thread runs.
    bool valid() const;
    // Arms the one-shot timer for the wall-clock time `when` (whole seconds
    // of the scheduler's clock); a time already past, or this second,
    // expires at once. False when the timer is not valid (nothing logged)
    // or the arming failed (logged).
    bool set(const Datetime_t& when);
    // Stops a pending expiry; true when the timer is not valid.
    bool disarm();
    // Deletes the timer and stops and joins the thread; a callback that is
    // running completes first. `Initialize` may follow.
    void close();

    // Tests only: wakes the thread of every valid timer of the process as a
    // step of the wall clock does (for a step of a test's clock).
    static void NotifyClockSetForTests();

private:
    void WaitLoop();
    void Fire();
    void ClockSet();
    // Wakes the thread: the stop (close) or a test's clock step.
    void Wake(std::uint64_t what);

    mutable std::mutex m_stateLock;
    ywCore::UniqueFd m_timerFd;
    ywCore::UniqueFd m_wakeFd;
    // Read by the waiting thread between its waits.
    std::atomic<bool> m_running{false};
    bool m_threadStarted = false;
    std::thread m_thread;

    std::mutex m_callbackLock;
    Callback_t m_callback;
    ClockCallback_t m_clockCallback;
};

}  // namespace Scheduler
}  // namespace JobEngine
