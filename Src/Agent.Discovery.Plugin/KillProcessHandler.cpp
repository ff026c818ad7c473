#include "Agent.Discovery.Plugin/KillProcessHandler.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <ios>
#include <sstream>
#include <string>

#include "core/errors/ExceptionGuard.h"
#include "core/host/UniqueFd.h"
#include "core/logging/logsite.h"
#include "core/process/ProcessPrivileges.h"

namespace KillProcessHandler {

namespace {

// The parent id of a stat line "pid (comm) state ppid ...". The command name
// may hold blanks and ")" (a process names itself), so the fields after it
// are read from behind its last ")".
zv::pid_t ParentFromStatLine(const utf_string& line) {
    std::istringstream head(line);
    head.exceptions(std::ios_base::failbit | std::ios_base::badbit);
    zv::pid_t pid = 0;
    head >> pid;
    const auto close = line.rfind(')');
    if (close == utf_string::npos || line.find('(') > close) {
        throw std::ios_base::failure("no command name in [" + line + "]");
    }
    std::istringstream tail(line.substr(close + 1));
    tail.exceptions(std::ios_base::failbit | std::ios_base::badbit);
    char state = 0;
    zv::pid_t ppid = 0;
    tail >> state >> ppid;
    return ppid;
}

int OpenPidfd(zv::pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}

// 0 when delivered, ESRCH when the process has ended, otherwise the errno.
int SignalThrough(int pidfd, zv::pid_t pid, int sig) {
    if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0U) == 0) {
        if (sig != 0) YW_LOG_INFO << "process [" << pid << "] was signaled with [" << sig << "]";
        return 0;
    }
    const int error = errno;
    if (error == ESRCH) {
        YW_LOG_INFO << "process [" << pid << "] exited on its own";
    } else {
        YW_LOG_WARN << "failed to signal process [" << pid << "] with [" << sig << "]. Error ["
                    << error << "]";
    }
    return error;
}

// True once the process has ended within the wait: a pidfd reads ready then.
bool WaitForEnd(int pidfd, DWORD milliseconds) {
    // A huge wait stays far below the clock's end.
    constexpr DWORD kLongestWaitMs = 100ULL * 365 * 24 * 3600 * 1000;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(std::min(milliseconds, kLongestWaitMs));
    for (;;) {
        // Rounded up: a part of a millisecond left is still a wait, so the
        // wait never ends before its time.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        const int slice = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60000));
        pollfd entry{pidfd, POLLIN, 0};
        const int rc = ::poll(&entry, 1, slice);
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
        if (rc == 0 && slice == 0) return false;
    }
}

}  // namespace

namespace detail {

bool EndThroughPidfd(int pidfd, zv::pid_t pid, DWORD termWaitMs, DWORD killWaitMs) {
    const int term = SignalThrough(pidfd, pid, SIGTERM);
    if (term == ESRCH || WaitForEnd(pidfd, termWaitMs)) return true;
    const int kill = SignalThrough(pidfd, pid, SIGKILL);
    if (kill == ESRCH || WaitForEnd(pidfd, killWaitMs)) return true;
    return kill == 0;
}

utf_string GetProcStatPath(const utf_string& pid) {
    const utf_string path = "/proc/" + pid + "/stat";
    boost::system::error_code ec;
    const auto status = boost::filesystem::status(path, ec);
    if (status.type() != boost::filesystem::regular_file) {
        throw boost::filesystem::filesystem_error(path + " is not a regular file!", ec);
    }
    return path;
}

zv::pid_t GetPpidByPid(const utf_string& pid) {
    se_exception_initializer guard;
    try {
        const utf_string path = GetProcStatPath(pid);
        std::ifstream file;
        file.exceptions(std::ios_base::failbit | std::ios_base::badbit);
        file.open(path);
        utf_string line;
        std::getline(file, line);
        return ParentFromStatLine(line);
    } catch (const boost::filesystem::filesystem_error& e) {
        YW_LOG_ERROR << "Invalid path: " << e.what();
    } catch (const std::ios_base::failure& e) {
        YW_LOG_ERROR << "Failed to parse: " << e.what();
    }
    YW_GUARD_CATCH(guard)
    return 0;
}

bool PermittedToKill(const utf_string& pid) {
    const zv::pid_t own = ::getppid();
    const zv::pid_t target = GetPpidByPid(pid);
    if (own <= 1 || target <= 1) {
        YW_LOG_ERROR << "Invalid parent pid, ppid [" << own << "], target ppid[" << target
                     << "], not permitted to kill.";
        return false;
    }
    if (own == target) return true;
    YW_LOG_ERROR << "Parent pid mismatch, ppid [" << own << "], target ppid[" << target
                 << "], not permitted to kill.";
    return false;
}

}  // namespace detail

bool HandleKillProcess(const utf_string& pid, DWORD termWaitMs, DWORD killWaitMs) {
    se_exception_initializer guard;
    try {
        const uid_t original =
            ywCore::ProcessPrivileges::instance()->GetEffectiveUIDChanger()->GetOriginalUid();
        // Restores the effective user on every way out, exceptions included.
        ywCore::EffectiveUIDChanger root(original, 0, true);
        YW_LOG_VERBOSE << "elevating privileges to execute kill method, pid [" << pid << "].";
        if (root.elevate() != 0) {
            const int error = errno;
            YW_LOG_ERROR << "Failed to elevate privileges with errno[" << error << "].";
            return false;
        }
        // The process is held before its parent is read: while the pidfd is
        // open and the process has not been reaped, its number stays its own.
        zv::pid_t target = 0;
        std::string notANumber;
        try {
            target = boost::lexical_cast<zv::pid_t>(pid);
        } catch (const boost::bad_lexical_cast& e) {
            notANumber = e.what();
        }
        ywCore::UniqueFd process;
        int openError = EINVAL;
        if (notANumber.empty() && target > 0) {
            process = ywCore::UniqueFd(OpenPidfd(target));
            openError = process ? 0 : errno;
        }
        if (!detail::PermittedToKill(pid)) return false;
        if (!notANumber.empty()) {
            YW_LOG_ERROR << "Pid [" << pid << "] is not a number: " << notANumber;
            return false;
        }
        if (!process) {
            YW_LOG_ERROR << "cannot hold process [" << pid << "], error [" << openError << "]";
            return false;
        }
        // Still there after the check (an unreaped end counts): the parent
        // read was the held process's own. Ended: whatever holds the number
        // now is none of this program's business.
        if (SignalThrough(process.get(), target, 0) == ESRCH) return true;
        return detail::EndThroughPidfd(process.get(), target, termWaitMs, killWaitMs);
    }
    YW_GUARD_CATCH(guard)
    return false;
}

}  // namespace KillProcessHandler
