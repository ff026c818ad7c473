#include "core/process/kill.h"

#include <signal.h>

#include <cerrno>

#include "core/logging/logsite.h"
#include "core/process/wait_pid.h"

namespace ywCore {

namespace {

constexpr DWORD kPollMs = 10;

}  // namespace

int kill_impl(zv::pid_t pid, int signal) {
    if (::kill(pid, signal) != 0 && errno != 0) {
        const int error = errno;
        if (error == ESRCH) {
            YW_LOG_INFO << "process [" << pid << "] exited on its own";
            return 0;
        }
        YW_LOG_WARN << "failed to signal process [" << pid << "] with [" << signal << "]. Error ["
                    << error << "]";
        return error;
    }
    YW_LOG_INFO << "process [" << pid << "] was signaled with [" << signal << "]";
    return 0;
}

bool kill_with_escalation(zv::pid_t pid, DWORD termWaitMs, DWORD killWaitMs) {
    kill_impl(pid, SIGTERM);
    if (wait_pid(pid, termWaitMs, kPollMs).first) {
        errno = 0;
        return true;
    }
    const int error = kill_impl(pid, SIGKILL);
    if (wait_pid(pid, killWaitMs, kPollMs).first) {
        errno = 0;
        return true;
    }
    errno = error;
    return error == 0;
}

}  // namespace ywCore
