#include "jobengine/exec/JobTimeoutMonitor.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "core/logging/ScopeTracer.h"
#include "core/logging/logsite.h"

namespace JobEngine {

namespace {

constexpr int kSigTerm = 15;
constexpr int kSigKill = 9;

// The deadline as local wall-clock time in the 24-character ctime() form.
std::string WallClockText(JobTimeoutMonitor::TimePoint_t deadline) {
    const auto wall = std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(
                          deadline - std::chrono::steady_clock::now());
    const std::time_t secs = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::seconds>(wall));
    char text[32] = {};
    if (::ctime_r(&secs, text) == nullptr) return {};
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// Whether the pidfd's process has ended (the pidfd polls readable then).
bool HasEnded(int pidfd) {
    if (pidfd < 0) return false;
    pollfd entry{pidfd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

// To the child's group, or to the child alone when it leads none (it left
// its group, or the group is not formed yet).
int SendSignal(pid_t pid, int pidfd, int signal) {
    if (pidfd < 0) {
        errno = EBADF;
        return -1;
    }
    if (HasEnded(pidfd)) {
        errno = ESRCH;
        return -1;
    }
    if (::getpgid(pid) == pid && ::kill(-pid, signal) == 0) return 0;
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

}  // namespace

JobTimeoutMonitor::JobTimeoutMonitor(std::chrono::nanoseconds grace)
    : m_grace(grace), m_thread([this] { monitoring_thread_main(); }) {}

JobTimeoutMonitor::~JobTimeoutMonitor() {
    Stop();
}

void JobTimeoutMonitor::Stop() {
    YW_SCOPE_TRACE(ywCore::logger::verbose);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_stop) return;
        m_stop = true;
        m_wake.notify_one();
        YW_LOG_INFO << "Requested stop of expired processes monitoring thread";
    }
    m_thread.join();
}

void JobTimeoutMonitor::erase_pid(pid_t pid) {
    m_deadlines.get<ByPid>().erase(pid);
    m_overtime.get<ByPid>().erase(pid);
}

void JobTimeoutMonitor::insert(TimePoint_t deadline, pid_t pid, ywCore::UniqueFd pidfd) {
    insert(deadline, pid, std::move(pidfd), m_grace);
}

void JobTimeoutMonitor::insert(TimePoint_t deadline, pid_t pid, ywCore::UniqueFd pidfd,
                               std::chrono::nanoseconds grace) {
    std::lock_guard<std::mutex> lock(m_lock);
    // A pidfd that reports its process ended comes from a late caller (a
    // cancel racing the child's end): the pid may already be another
    // child's, whose deadline must stay. A child ends before it is reaped
    // and reaped before its end is removed here, so the check under the
    // lock suffices.
    if (HasEnded(pidfd.get())) {
        YW_LOG_VERBOSE << "PID[" << pid << "]: "
                       << "already ended, no deadline set";
        return;
    }
    erase_pid(pid);
    YW_LOG_INFO << "PID[" << pid << "]: "
                << "required to finish by " << WallClockText(deadline);
    m_deadlines.insert(
        TimeoutEntry{deadline, pid, std::make_shared<ywCore::UniqueFd>(std::move(pidfd)), grace});
    m_wake.notify_one();
}

bool JobTimeoutMonitor::remove(pid_t pid) {
    std::lock_guard<std::mutex> lock(m_lock);
    const bool signalled = m_overtime.get<ByPid>().count(pid) != 0;
    erase_pid(pid);
    return signalled;
}

JobTimeoutMonitor::TimePoint_t JobTimeoutMonitor::check_timeouts(TimeoutMap& map, TimePoint_t now,
                                                                 int signal,
                                                                 TimeoutMap* overtime) const {
    auto& byDeadline = map.get<ByDeadline>();
    while (!byDeadline.empty()) {
        const auto first = byDeadline.begin();
        if (now < first->deadline) return first->deadline;
        YW_LOG_WARN << "PID[" << first->pid << "]: "
                    << "exceeded alotted time, sending signal " << signal;
        if (SendSignal(first->pid, first->pidfd->get(), signal) != 0) {
            const int error = errno;
            YW_LOG_VERBOSE << "PID[" << first->pid << "]: "
                           << "signal " << signal << " not sent: " << std::strerror(error);
        }
        if (overtime != nullptr && overtime->get<ByPid>().count(first->pid) == 0) {
            overtime->insert(TimeoutEntry{first->deadline + first->grace, first->pid, first->pidfd,
                                          first->grace});
        }
        byDeadline.erase(first);
    }
    YW_LOG_VERBOSE << "No overtime processes to be terminated with signal " << signal;
    return std::chrono::steady_clock::now() + kIdleRecheck;
}

void JobTimeoutMonitor::monitoring_thread_main() {
    YW_SCOPE_TRACE(ywCore::logger::verbose);
    std::unique_lock<std::mutex> lock(m_lock);
    YW_LOG_INFO << "Job timeout monitoring thread started";
    while (!m_stop) {
        YW_LOG_VERBOSE << "Job timeout monitoring check";
        const auto now = std::chrono::steady_clock::now();
        const auto termAt = check_timeouts(m_deadlines, now, kSigTerm, &m_overtime);
        const auto killAt = check_timeouts(m_overtime, now, kSigKill, nullptr);
        if (m_stop) break;
        m_wake.wait_until(lock, std::min(termAt, killAt));
    }
    YW_LOG_INFO << "Job timeout monitoring thread exiting";
}

}  // namespace JobEngine
