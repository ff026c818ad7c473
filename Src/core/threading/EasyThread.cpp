#include "core/threading/EasyThread.h"

#include <boost/chrono/system_clocks.hpp>
#include <boost/system/errc.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"
#include "core/threading/Stopwatch.h"
#include "core/threading/ThreadName.h"

namespace ywCore {

namespace {

// The monotonic deadline timeoutMs from now, saturated at the latest time
// the clock can hold (0xFFFFFFFF is an ordinary time-out here).
boost::chrono::steady_clock::time_point JoinDeadline(DWORD timeoutMs) {
    using clock = boost::chrono::steady_clock;
    const clock::time_point now = clock::now();
    const auto headroom =
        boost::chrono::duration_cast<boost::chrono::milliseconds>(clock::time_point::max() - now);
    if (headroom.count() <= 0 || timeoutMs >= static_cast<std::uint64_t>(headroom.count())) {
        return clock::time_point::max();
    }
    return now + boost::chrono::milliseconds(static_cast<std::int64_t>(timeoutMs));
}

}  // namespace

utf_string ThreadIdToText(thread_id_t id) {
    if (id == 0) return "{Not-any-thread}";
    std::ostringstream text;
    text << std::hex << id;
    return text.str();
}

EasyThreadImpl::EasyThreadImpl() = default;

EasyThreadImpl::~EasyThreadImpl() {
    // Virtual calls resolve to this class here: the derived parts are gone.
    StopAndTerminate(kDefaultInterval);
    if (m_thread) {
        if (m_thread->joinable()) m_thread->detach();
        m_thread.reset();
    }
}

thread_id_t EasyThreadImpl::IdOf(boost::thread& thread) {
    return static_cast<thread_id_t>(thread.native_handle());
}

bool EasyThreadImpl::StartThread() {
    std::lock_guard<RecursiveMutex> lock(m_lock);
    if (IsRunningImpl()) return false;

    m_started.exchange(1);
    m_shutdown.reset();

    if (m_thread) {
        // A thread that has ended, or one that an earlier stop could not
        // join; joining from the thread itself throws resource-deadlock.
        m_thread->interrupt();
        m_thread->join();
        m_running.exchange(0);
    }

    m_running.exchange(1);
    std::unique_ptr<boost::thread> thread;
    try {
        thread = std::make_unique<boost::thread>([this] { ThreadEntry(); });
    } catch (...) {
        m_running.exchange(0);
        throw;
    }
    if (m_thread && m_thread->joinable()) m_thread->detach();
    m_thread = std::move(thread);
    const thread_id_t id = IdOf(*m_thread);
    m_heldThreadId.store(id);
    m_lastThreadId.store(id);
    return true;
}

void EasyThreadImpl::ThreadEntry() {
    se_exception_initializer guard;
    try {
        Run();
    } catch (...) {
        guard.HandleCurrentException("./Src/ywcore/EasyThread", __LINE__);
    }
    m_shutdown.set();
    m_running.exchange(0);
}

void EasyThreadImpl::Run() {
    se_exception_initializer guard;
    const utf_string name = GetThreadName();
    if (!name.empty()) YW_LOG_INFO << "Thread starting [" << name << "]";
    SetCurrentThreadName(name);

    try {
        OnStart();
    }
    YW_GUARD_CATCH(guard)

    std::vector<event_handle_t> handles;
    counter_t counter = 0;
    DWORD result = 0;
    for (;;) {
        const DWORD timeout = GetWaitTimeout(counter);
        const DWORD shutdownIndex = GetWaitHandles(handles, counter);
        result = WaitForMultipleEvents(handles.size(), handles.data(), false, timeout);
        if (result == shutdownIndex) break;
        if (result != WAIT_TIMEOUT && result >= handles.size()) break;  // the wait failed

        guard.Clear();
        try {
            OnWakeup(result, counter);
        }
        YW_GUARD_CATCH(guard)
        ++counter;
    }

    YW_LOG_INFO << "shutdown was signaled [" << result << "], counter [" << counter << "].";
    guard.Clear();
    try {
        OnStop(result, counter);
    }
    YW_GUARD_CATCH(guard)
    if (!name.empty()) YW_LOG_INFO << "Thread finishing [" << name << "]";
}

DWORD EasyThreadImpl::GetWaitHandles(std::vector<event_handle_t>& handles, counter_t counter) {
    if (counter == 0) handles.reserve(handles.size() + 2);
    handles.clear();
    handles.push_back(m_shutdown.GetHandle());
    handles.push_back(m_wakeup.GetHandle());
    return 0;
}

void EasyThreadImpl::OnStart() {
    YW_LOG_VERBOSE << "called";
}

void EasyThreadImpl::OnWakeup(DWORD waitResult, counter_t counter) {
    YW_LOG_VERBOSE << "wait result [" << waitResult << "], counter [" << counter << "].";
}

void EasyThreadImpl::OnStop(DWORD waitResult, counter_t counter) {
    YW_LOG_VERBOSE << "wait result [" << waitResult << "], counter [" << counter << "].";
}

DWORD EasyThreadImpl::GetWaitTimeout(counter_t /*counter*/) {
    return m_interval.load();
}

bool EasyThreadImpl::IsRunningImpl() {
    return m_running.load() != 0;
}

DWORD EasyThreadImpl::StopThread(DWORD timeoutMs) {
    std::lock_guard<RecursiveMutex> lock(m_lock);
    if (!m_thread) {
        m_shutdown.set();
        return 0;
    }
    m_started.exchange(0);
    YW_LOG_INFO << "requesting thread [" << ThreadIdToText(m_lastThreadId.load())
                << "] to shutdown, wait [" << timeoutMs << "] ms";
    m_shutdown.set();
    if (!m_thread->joinable()) return 0;

    m_thread->interrupt();
    const BestResStopwatch stopwatch(true);
    const auto deadline = JoinDeadline(timeoutMs);
    if (m_thread->get_id() == boost::this_thread::get_id()) {
        throw boost::thread_resource_error(
            static_cast<int>(boost::system::errc::resource_deadlock_would_occur),
            "boost thread: trying joining itself");
    }
    if (m_thread->try_join_until(deadline)) {
        YW_LOG_INFO << "thread [" << ThreadIdToText(m_lastThreadId.load()) << "] completed after ["
                    << stopwatch.Elapsed() << "] s";
        m_thread.reset();
        m_heldThreadId.store(0);
        return 0;
    }
    YW_LOG_ERROR << "failed to shutdown thread [" << ThreadIdToText(m_lastThreadId.load())
                 << "] after [" << stopwatch.Elapsed() << "] s, wait [" << timeoutMs
                 << "] ms, error [0x" << std::hex << WAIT_TIMEOUT << std::dec << "] "
                 << GetErrorMessage(WAIT_TIMEOUT);
    return WAIT_TIMEOUT;
}

std::pair<unsigned long, unsigned long> EasyThreadImpl::StopAndTerminate(DWORD timeoutMs) {
    const DWORD code = StopThread(timeoutMs);
    if (code == 0) return {0, 0};
    YW_LOG_ERROR << "failed to stop thread, wait code [" << code << "], terminating!)";
    logger::instance()->flush();
    std::fprintf(stdout,
                 "std::pair<long unsigned int, long unsigned int> "
                 "ywCore::EasyThreadImpl::StopAndTerminate(DWORD) - failed to stop thread, "
                 "wait code [%lu], terminating!)\n",
                 code);
    std::fflush(stdout);
    std::abort();
}

int EasyThreadImpl::Wakeup() {
    return m_wakeup.set();
}

bool EasyThreadImpl::IsRunning() {
    std::lock_guard<RecursiveMutex> lock(m_lock);
    return IsRunningImpl();
}

bool EasyThreadImpl::IsStarted() {
    return m_started.load() != 0;
}

thread_id_t EasyThreadImpl::GetThreadId() {
    return m_heldThreadId.load();
}

thread_id_t EasyThreadImpl::GetLastThreadId() {
    return m_lastThreadId.load();
}

event_handle_t EasyThreadImpl::GetShutdownEvent() {
    return m_shutdown.GetHandle();
}

DWORD EasyThreadImpl::GetInterval() {
    return m_interval.load();
}

DWORD EasyThreadImpl::SetInterval(DWORD ms) {
    return m_interval.exchange(ms);
}

}  // namespace ywCore
