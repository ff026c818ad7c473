#include "netsys/ExecProcInfo.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "core/logging/logsite.h"
#include "core/threading/Stopwatch.h"
#include "netsys/ProcessRegistry.h"

namespace ywnetsys {

ExecProcInfo::ExecProcInfo(const utf_string& command, zv::pid_t pid)
    : m_command(command), m_pid(pid) {}

std::int64_t ExecProcInfo::ReadExitCode() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_exitCode;
}

bool ExecProcInfo::SendSignal(int sig) {
    // A group whose leader has not formed it yet (or left it) falls back to
    // the child alone.
    const bool group = m_leadsGroup.load() && ::kill(-m_pid, sig) == 0;
    if (!group && ::kill(m_pid, sig) != 0) {
        const int error = errno;
        YW_LOG_WARN << "failed to signal process [" << m_pid << "] with [" << sig << "]. Error ["
                    << error << "]";
        // Callers report the reason after this returns.
        errno = error;
        return false;
    }
    YW_LOG_INFO << "process [" << m_pid << "] was signaled with [" << sig << "]";
    return true;
}

bool ExecProcInfo::Kill(int sig) {
    if (WaitForExit(0) == 0) {
        YW_LOG_VERBOSE << "process [" << m_pid << "] exited with code [" << ReadExitCode() << "]";
        return true;
    }
    return SendSignal(sig);
}

bool ExecProcInfo::TerminateWithSigTerm(DWORD milliseconds) {
    if (!SendSignal(SIGTERM)) return false;
    if (WaitForExit(milliseconds) != 0) return false;
    YW_LOG_INFO << "process [" << m_pid
                << "] was terminated by signal SIGTERM and exited with code [" << ReadExitCode()
                << "]";
    return true;
}

bool ExecProcInfo::TerminateWithSigKill() {
    if (!SendSignal(SIGKILL)) return false;
    YW_LOG_INFO << "process [" << m_pid << "] was terminated by signal SIGKILL.";
    return true;
}

bool ExecProcInfo::KillWait(DWORD closeWait, DWORD exitWait) {
    if (WaitForExit(0) == 0) {
        YW_LOG_INFO << "process [" << m_pid << "] exited with code [" << ReadExitCode() << "]";
        return true;
    }
    YW_LOG_INFO << "process [" << m_pid << "], close wait [" << closeWait << "] ms, exit wait ["
                << exitWait << "] ms";
    if (TerminateWithSigTerm(closeWait)) return true;
    if (!TerminateWithSigKill()) return false;
    // SIGKILL cannot be refused; give the monitor the exit wait to record the
    // end. The result stays true either way: the child has been killed.
    if (exitWait != 0) static_cast<void>(WaitForExit(exitWait));
    return true;
}

bool ExecProcInfo::KillWaitTotal(DWORD totalMilliseconds) {
    // The half of a finite total stays finite (0x1FFFFFFFE halves to INFINITE).
    const DWORD half = ywCore::FiniteWaitMs(totalMilliseconds >> 1);
    return KillWait(half, half);
}

bool ExecProcInfo::set_status(int waitStatus, bool signalRequested) {
    YW_LOG_INFO << "pid [" << m_pid << "], status [" << waitStatus << "]";
    std::lock_guard<std::mutex> lock(m_lock);
    const int sig = waitStatus & 0x7F;
    m_state = kStateEnded;
    if (sig == 0) {
        m_exitCode = (waitStatus >> 8) & 0xFF;
        YW_LOG_INFO << "pid [" << m_pid << "], exit status [" << m_exitCode << "]";
    } else {
        m_exitCode = -sig;
        if (sig == 0x7F) {
            if (signalRequested) {
                m_exitEvent.set();
                YW_LOG_INFO << "pid [" << m_pid
                            << "] status did not indicate process exit, signal event was "
                               "reqested";
            } else {
                YW_LOG_INFO << "pid [" << m_pid << "] status did not indicate process exit";
            }
            return false;
        }
        YW_LOG_INFO << "signal terminated pid [" << m_pid << "], sig [" << sig << "], exit status ["
                    << m_exitCode << "]";
    }
    m_exitEvent.set();
    YW_LOG_INFO << "pid [" << m_pid << "] signal event, process exited";
    return true;
}

void ExecProcInfo::set_lost() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_state == kStateRunning) {
        m_state = kStateEnded;
        m_exitCode = -1;
    }
    m_exitEvent.set();
}

ExecProcInfo::exit_code_t ExecProcInfo::GetExitCode() {
    if (WaitForExit(0) == 0) {
        errno = 0;
    } else {
        int status = -1;
        zv::pid_t rc;
        do {
            rc = ::waitpid(m_pid, &status, WNOHANG);
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) {
            YW_LOG_INFO << "waitpid [" << m_pid << "] returned [" << 0 << "], no change in status";
            errno = 0;
        } else if (rc < 0) {
            // ECHILD: the monitor reaped the child first; its record says
            // what happened.
            const int error = errno;
            if (error != ECHILD) {
                YW_LOG_WARN << "waitpid error: " << error;
            }
            errno = error;
        } else {
            YW_LOG_INFO << "waitpid [" << m_pid << "] returned pid [" << rc << "], status ["
                        << status << "]";
            if (rc == m_pid && set_status(status, false)) {
                ProcessRegistry::instance()->remove_process(m_pid, this);
            }
            errno = 0;
        }
    }
    std::lock_guard<std::mutex> lock(m_lock);
    return {m_state, m_exitCode};
}

DWORD ExecProcInfo::WaitForExit(DWORD milliseconds) {
    return ywCore::WaitForSingleEvent(m_exitEvent.GetHandle(), milliseconds);
}

ExecProcInfo::ChildProcessCallbackPtr ExecProcInfo::GetCallback() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_callback;
}

void ExecProcInfo::SetCallback(ChildProcessCallbackPtr callback) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_callback = std::move(callback);
}

}  // namespace ywnetsys
