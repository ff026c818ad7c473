#include "core/threading/ProcessSettings.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/logging/logsite.h"

namespace ywCore {

namespace {

// How long one wait of the monitor lasts when it cannot sleep until a
// signal or a stop request comes (no descriptor for either); a stop request
// is seen within it.
constexpr long kMonitorWaitNanoseconds = 100000000L;

unsigned long ThreadIdNumber(pthread_t thread) {
    return static_cast<unsigned long>(thread);
}

}  // namespace

int GetDefaultAccessMode() {
    return 0600;
}

ywProcessSettings::ywProcessSettings() = default;

ywProcessSettings::~ywProcessSettings() {
    StopMonitor();
}

void ywProcessSettings::SetCtrlHandler(int signal, const SignalHandlerFunc_t& handler, bool start) {
    YW_LOG_INFO << "signal [" << signal << "], start flag [" << (start ? 1 : 0) << "]";

    bool isNew = false;
    {
        std::lock_guard<RecursiveMutex> lock(m_lock);
        auto entry = m_signalHandlers.find(signal);
        isNew = entry == m_signalHandlers.end();
        if (isNew) entry = m_signalHandlers.emplace(signal, SignalHandlerFunc_t()).first;
        entry->second = handler;
    }
    if (!start) return;

    if (isNew) {
        // A running monitor waits only for the signals it found when it
        // started; a new one takes a fresh look at the table.
        bool running = false;
        pthread_t thread{};
        {
            std::lock_guard<RecursiveMutex> lock(m_lock);
            running = m_hasMonitor;
            thread = m_monitorThread;
        }
        if (running) {
            YW_LOG_INFO << "new signal, stopping signal monitor thread [" << ThreadIdNumber(thread)
                        << "]";
            StopMonitor();
        }
    }

    std::lock_guard<RecursiveMutex> lock(m_lock);
    if (m_hasMonitor) return;
    m_stop = false;
    // Without it the monitor polls for the stop request every 100 ms.
    m_wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    pthread_t thread{};
    const int rc =
        pthread_create(&thread, nullptr, &ywProcessSettings::signal_monitor_thread, this);
    if (rc != 0) {
        YW_LOG_ERROR << "Unable to create signal monitor, error [" << rc << "]";
        throw std::runtime_error("Unable to create signal monitor");
    }
    m_monitorThread = thread;
    m_hasMonitor = true;
}

void ywProcessSettings::SetTerminationHandler(const SignalHandlerFunc_t& handler) {
    SetCtrlHandler(SIGINT, handler, false);
    SetCtrlHandler(SIGTERM, handler, true);
}

ywProcessSettings::SignalHandlerFunc_t ywProcessSettings::GetCtrlHandler(int signal) {
    std::lock_guard<RecursiveMutex> lock(m_lock);
    const auto entry = m_signalHandlers.find(signal);
    return entry == m_signalHandlers.end() ? SignalHandlerFunc_t() : entry->second;
}

bool ywProcessSettings::RemoveCtrlHandler(int signal) {
    std::lock_guard<RecursiveMutex> lock(m_lock);
    if (m_signalHandlers.empty()) return false;
    if (signal < 0) {
        m_signalHandlers.clear();
        return true;
    }
    return m_signalHandlers.erase(signal) != 0;
}

void ywProcessSettings::SetStartupInfo(const CommandLineArgs& args) {
    std::lock_guard<RecursiveMutex> lock(m_lock);
    m_startupArgs = args;
}

void ywProcessSettings::SetStartupInfo(int argc, const utf_char* const* argv) {
    SetStartupInfo(CommandLineArgs(argc, argv));
}

CommandLineArgs ywProcessSettings::GetStartupInfo() {
    std::lock_guard<RecursiveMutex> lock(m_lock);
    return m_startupArgs;
}

void ywProcessSettings::StopMonitor() {
    pthread_t thread{};
    UniqueFd wake;
    {
        // The handle is cleared and the stop asked for in one step, so a
        // monitor started meanwhile by another caller is never mistaken for
        // this one.
        std::lock_guard<RecursiveMutex> lock(m_lock);
        if (!m_hasMonitor) return;
        thread = m_monitorThread;
        m_hasMonitor = false;
        m_stop = true;
        wake = std::move(m_wake);
    }
    if (wake) {
        const std::uint64_t one = 1;
        // Cannot fail short of a counter at its maximum, which is readable
        // all the same.
        static_cast<void>(::write(wake.get(), &one, sizeof(one)));
    }
    pthread_join(thread, nullptr);
}

bool ywProcessSettings::MonitorMustEnd(pthread_t self) {
    std::lock_guard<RecursiveMutex> lock(m_lock);
    // A newer monitor clears the stop flag when it starts; a monitor that is
    // no longer the registered one ends all the same.
    return m_stop || !m_hasMonitor || !pthread_equal(m_monitorThread, self);
}

void ywProcessSettings::terminate_handler(int signal) {
    YW_LOG_WARN << "signal [" << signal << "], terminating...";
    logger::instance()->flush();
    std::abort();
}

void* ywProcessSettings::signal_monitor_thread(void* param) {
    auto* settings = static_cast<ywProcessSettings*>(param);
    const pthread_t self = pthread_self();

    std::vector<int> signals;
    {
        std::lock_guard<RecursiveMutex> lock(settings->m_lock);
        for (const auto& entry : settings->m_signalHandlers) signals.push_back(entry.first);
    }
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : signals) {
        sigaddset(&set, signal);
        YW_LOG_INFO << "calling sigaddset [" << signal << "]";
    }

    // It sleeps until one of its signals or the stop request comes; the
    // signals are taken from the descriptor as the timed wait takes them
    // (blocked in every thread, pending for the process or this thread).
    // Without the two descriptors it waits in steps instead.
    int wake = -1;
    {
        std::lock_guard<RecursiveMutex> lock(settings->m_lock);
        wake = settings->m_wake.get();
    }
    const UniqueFd signals_fd(wake >= 0 ? ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK) : -1);

    while (!settings->MonitorMustEnd(self)) {
        int signal = -1;
        if (signals_fd) {
            pollfd ready[2] = {{signals_fd.get(), POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(ready, 2, -1) < 0) {
                if (errno != EINTR) {
                    YW_LOG_INFO << "sigtimedwait returned error [" << errno << "]";
                }
                continue;
            }
            signalfd_siginfo info{};
            if (::read(signals_fd.get(), &info, sizeof(info)) == sizeof(info)) {
                signal = static_cast<int>(info.ssi_signo);
            } else {
                // The stop request, or a signal another reader took first.
                continue;
            }
        } else {
            const timespec timeout{0, kMonitorWaitNanoseconds};
            signal = sigtimedwait(&set, nullptr, &timeout);
        }
        if (signal > 0) {
            SignalHandlerFunc_t handler = settings->GetCtrlHandler(signal);
            YW_LOG_INFO << "sigtimedwait returned signal [" << signal << "], "
                        << (handler ? "calling handler..."
                                    : "no handler, calling default terminate handler...");
            logger::instance()->flush();
            if (!handler) terminate_handler(signal);
            handler(signal);
            continue;
        }
        const int error = errno;
        if (error != EAGAIN) YW_LOG_INFO << "sigtimedwait returned error [" << error << "]";
    }
    return nullptr;
}

// The process settings are the process's critical-error handler.
ICriticalErrorHandler& GetProcessCriticalErrorHandler() {
    return *singleton<ywProcessSettings>::instance();
}

void ResetProcessCriticalErrorHandlerForTests() {
    singleton<ywProcessSettings>::destroy();
}

}  // namespace ywCore
