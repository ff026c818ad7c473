#include "jobengine/sched/Timer.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <string>
#include <system_error>
#include <utility>

#include "core/logging/logsite.h"
#include "jobengine/records/SchedulerException.h"

namespace JobEngine {
namespace Scheduler {

namespace {

constexpr int kTimerSignal = SIGUSR2;

// The C library names the thread target of a sigevent only in newer
// versions; the field has been there all along.
#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

std::string SystemText(int error) {
    return std::system_category().message(error);
}

[[noreturn]] void ThrowTimerError(const std::string& message) {
    YW_LOG_ERROR << message;
    throw SchedulerTimerException(message);
}

}  // namespace

Timer::~Timer() {
    close();
    std::lock_guard<std::mutex> lock(m_callbackLock);
    m_callbackSet = false;
    m_callback = nullptr;
}

void Timer::Initialize() {
    std::lock_guard<std::mutex> lock(m_stateLock);
    // The thread first: the timer's expiries go to it alone.
    if (!m_threadStarted) {
        m_running = true;
        std::promise<pid_t> started;
        std::future<pid_t> tid = started.get_future();
        try {
            m_thread = std::thread(&Timer::WaitLoop, this, std::move(started));
        } catch (const std::system_error& e) {
            m_running = false;
            ThrowTimerError("Failed to start timer thread: " + e.code().message());
        }
        m_threadTid = tid.get();
        m_threadStarted = true;
    }
    if (m_created) return;
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = kTimerSignal;
    event.sigev_value.sival_ptr = this;
    event.sigev_notify_thread_id = m_threadTid;
    if (::timer_create(CLOCK_REALTIME, &event, &m_timer) != 0) {
        ThrowTimerError("Failed to create timer: " + SystemText(errno));
    }
    m_created = true;
}

void Timer::set_callback(Callback_t callback) {
    std::lock_guard<std::mutex> lock(m_callbackLock);
    m_callback = std::move(callback);
    m_callbackSet = true;
}

bool Timer::valid() const {
    std::lock_guard<std::mutex> lock(m_stateLock);
    return m_created && m_threadStarted;
}

bool Timer::set(const Datetime_t& when) {
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (!m_created || !m_threadStarted) return false;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    itimerspec value{};
    // All zero would disarm: a time that has come expires after 1 ns.
    if (when > now.tv_sec) {
        value.it_value.tv_sec = static_cast<time_t>(when - now.tv_sec);
    } else {
        value.it_value.tv_nsec = 1;
    }
    if (::timer_settime(m_timer, 0, &value, nullptr) != 0) {
        YW_LOG_ERROR << "Failed to arm timer: " << SystemText(errno);
        return false;
    }
    return true;
}

bool Timer::disarm() {
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (!m_created || !m_threadStarted) return true;
    const itimerspec zero{};
    return ::timer_settime(m_timer, 0, &zero, nullptr) == 0;
}

void Timer::close() {
    std::thread waiting;
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        if (m_created) {
            ::timer_delete(m_timer);
            m_created = false;
        }
        if (!m_threadStarted) return;
        m_running = false;
        // Queued to that thread alone, so no other thread of the process
        // can take it; a standard signal that is already pending there
        // wakes the thread just as well.
        const sigval value{};
        ::pthread_sigqueue(m_thread.native_handle(), kTimerSignal, value);
        m_threadStarted = false;
        waiting = std::move(m_thread);
    }
    // Without the state lock, so that a callback that arms or disarms during
    // the shut-down completes (its `set` returns false).
    waiting.join();
}

void Timer::WaitLoop(std::promise<pid_t> started) {
    // Blocked before the timer that targets this thread exists.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    started.set_value(::gettid());
    sigset_t wait;
    sigemptyset(&wait);
    sigaddset(&wait, kTimerSignal);
    while (m_running) {
        siginfo_t info{};
        if (::sigwaitinfo(&wait, &info) < 0) continue;
        if (!m_running) break;
        // Only the kernel's notice of an expiry: a wake-up from close, or a
        // SIGUSR2 someone sent, runs nothing.
        if (info.si_code != SI_TIMER || info.si_value.sival_ptr != this) continue;
        Fire();
    }
}

void Timer::Fire() {
    Callback_t callback;
    {
        std::lock_guard<std::mutex> lock(m_callbackLock);
        if (m_callbackSet) callback = m_callback;
    }
    if (callback) callback(now_datetime());
}

}  // namespace Scheduler
}  // namespace JobEngine
