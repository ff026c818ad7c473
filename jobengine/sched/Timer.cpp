#include "jobengine/sched/Timer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "core/logging/logsite.h"
#include "jobengine/records/SchedulerException.h"
#include "jobengine/sched/NextExecution.h"

namespace JobEngine {
namespace Scheduler {

namespace {

// What the wake-up descriptor carries; eventfd adds the values up, so each
// is a bit of its own.
constexpr std::uint64_t kWakeStop = 1;
constexpr std::uint64_t kWakeClockSet = 2;

std::string SystemText(int error) {
    return std::system_category().message(error);
}

[[noreturn]] void ThrowTimerError(const std::string& message) {
    YW_LOG_ERROR << message;
    throw SchedulerTimerException(message);
}

// The timers of the process that are valid, for a test's clock step.
std::mutex& TimersLock() {
    static std::mutex lock;
    return lock;
}
std::set<Timer*>& LiveTimers() {
    static std::set<Timer*> timers;
    return timers;
}

}  // namespace

Timer::~Timer() {
    close();
    std::lock_guard<std::mutex> lock(m_callbackLock);
    m_callback = nullptr;
    m_clockCallback = nullptr;
}

void Timer::Initialize() {
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (!m_timerFd) {
        // Non-blocking: an arming from another thread between the wake-up and
        // the read takes the expiry back, and the read must then not wait
        // for the next one, out of reach of a close.
        ywCore::UniqueFd timer(::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK));
        if (!timer) ThrowTimerError("Failed to create timer: " + SystemText(errno));
        ywCore::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake) ThrowTimerError("Failed to create timer: " + SystemText(errno));
        m_timerFd = std::move(timer);
        m_wakeFd = std::move(wake);
    }
    if (m_threadStarted) return;
    m_running = true;
    try {
        m_thread = std::thread(&Timer::WaitLoop, this);
    } catch (const std::system_error& e) {
        m_running = false;
        ThrowTimerError("Failed to start timer thread: " + e.code().message());
    }
    m_threadStarted = true;
    std::lock_guard<std::mutex> timers(TimersLock());
    LiveTimers().insert(this);
}

void Timer::set_callback(Callback_t callback) {
    std::lock_guard<std::mutex> lock(m_callbackLock);
    m_callback = std::move(callback);
}

void Timer::set_clock_callback(ClockCallback_t callback) {
    std::lock_guard<std::mutex> lock(m_callbackLock);
    m_clockCallback = std::move(callback);
}

bool Timer::valid() const {
    std::lock_guard<std::mutex> lock(m_stateLock);
    return m_timerFd && m_threadStarted;
}

bool Timer::set(const Datetime_t& when) {
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (!m_timerFd || !m_threadStarted) return false;
    timespec real{};
    ::clock_gettime(CLOCK_REALTIME, &real);
    // The scheduler's clock is the real one but for a test's offset.
    const Datetime_t now = scheduler_now();
    itimerspec value{};
    int flags = 0;
    if (when > now) {
        // Absolute, and cancelled by a step of the clock: the expiry stays
        // at its wall-clock time whatever the clock does.
        const Datetime_t offset = now - static_cast<Datetime_t>(real.tv_sec);
        value.it_value.tv_sec = static_cast<time_t>(when - offset);
        flags = TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET;
    } else {
        // All zero would disarm: a time that has come expires after 1 ns.
        value.it_value.tv_nsec = 1;
    }
    if (::timerfd_settime(m_timerFd.get(), flags, &value, nullptr) != 0) {
        YW_LOG_ERROR << "Failed to arm timer: " << SystemText(errno);
        return false;
    }
    return true;
}

bool Timer::disarm() {
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (!m_timerFd || !m_threadStarted) return true;
    const itimerspec zero{};
    return ::timerfd_settime(m_timerFd.get(), 0, &zero, nullptr) == 0;
}

void Timer::close() {
    std::thread waiting;
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        {
            std::lock_guard<std::mutex> timers(TimersLock());
            LiveTimers().erase(this);
        }
        if (m_threadStarted) {
            m_running = false;
            Wake(kWakeStop);
            m_threadStarted = false;
            waiting = std::move(m_thread);
        }
    }
    // Without the state lock, so that a callback that arms or disarms during
    // the shut-down completes (its `set` returns false).
    if (waiting.joinable()) waiting.join();
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (!m_threadStarted) {
        m_timerFd.reset();
        m_wakeFd.reset();
    }
}

void Timer::NotifyClockSetForTests() {
    std::lock_guard<std::mutex> timers(TimersLock());
    for (Timer* timer : LiveTimers()) timer->Wake(kWakeClockSet);
}

void Timer::Wake(std::uint64_t what) {
    if (m_wakeFd) static_cast<void>(::write(m_wakeFd.get(), &what, sizeof what));
}

void Timer::WaitLoop() {
    // The descriptors stay open until the thread has been joined.
    pollfd entries[2] = {{m_timerFd.get(), POLLIN, 0}, {m_wakeFd.get(), POLLIN, 0}};
    while (m_running) {
        if (::poll(entries, 2, -1) < 0) continue;
        if ((entries[1].revents & POLLIN) != 0) {
            std::uint64_t what = 0;
            if (::read(m_wakeFd.get(), &what, sizeof what) != sizeof what) what = 0;
            if (!m_running) break;
            if ((what & kWakeClockSet) != 0) ClockSet();
        }
        if ((entries[0].revents & POLLIN) != 0) {
            std::uint64_t expiries = 0;
            const ssize_t n = ::read(m_timerFd.get(), &expiries, sizeof expiries);
            if (!m_running) break;
            if (n == sizeof expiries) {
                Fire();
            } else if (n < 0 && errno == ECANCELED) {
                // The wall clock was set: the owner looks at its times again.
                ClockSet();
            }
            // EAGAIN: re-armed or disarmed since the wake-up; nothing is due.
        }
    }
}

void Timer::Fire() {
    Callback_t callback;
    {
        std::lock_guard<std::mutex> lock(m_callbackLock);
        callback = m_callback;
    }
    if (callback) callback(scheduler_now());
}

void Timer::ClockSet() {
    ClockCallback_t callback;
    {
        std::lock_guard<std::mutex> lock(m_callbackLock);
        callback = m_clockCallback;
    }
    if (callback) callback();
}

}  // namespace Scheduler
}  // namespace JobEngine
