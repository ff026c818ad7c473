#pragma once
// The record of a started child process: its command and pid, its exit
// status once the child has ended, the event that is set at its end, and the
// callback through which its starter takes part in the child's life.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/base/ProcessId.h"
#include "core/base/types.h"
#include "core/threading/ResetEvents.h"

namespace ywnetsys {

class ExecProcInfo;
using ExecProcInfo_ptr_t = std::shared_ptr<ExecProcInfo>;

class ExecProcInfo {
public:
    // (state, exit code): state 1 running or not yet reaped, 2 ended; the
    // exit code is -1 until then, the exit status after a normal exit and
    // minus the signal number after a death by signal.
    using exit_code_t = std::pair<std::int32_t, std::int64_t>;

    static constexpr std::int32_t kStateRunning = 1;
    static constexpr std::int32_t kStateEnded = 2;

    class ChildProcessCallback {
    public:
        // Variables to set in the child's environment (name to value), in
        // addition to the parent's. Asked for in the parent before the fork,
        // so that the child only hands the prepared block to exec.
        using environment_t = std::map<utf_string, utf_string>;

        virtual ~ChildProcessCallback() = default;
        // In the parent, once, when the registry drops the record of the
        // ended child; the exit code is stored and the exit event set. Runs
        // under the registry's lock: it must not call into the registry.
        virtual void on_process_terminated(zv::pid_t pid, ExecProcInfo_ptr_t info) = 0;
        // In the parent, right before the fork.
        virtual void before_fork() = 0;
        // In the parent right after the fork with the child's pid; in the
        // child with 0 right before exec, in place of the default descriptor
        // set-up. In the child only async-signal-safe calls are allowed.
        virtual void after_fork(zv::pid_t pid) = 0;
        virtual environment_t child_environment() { return {}; }
        // The file the child executes, the command staying its first
        // argument (as a shell passes the name a program was called by).
        // Asked for in the parent before the fork. Empty: the command,
        // looked up along PATH.
        virtual utf_string child_program() { return {}; }
    };
    using ChildProcessCallbackPtr = std::shared_ptr<ChildProcessCallback>;

    ExecProcInfo(const utf_string& command, zv::pid_t pid);
    ~ExecProcInfo() = default;

    ExecProcInfo(const ExecProcInfo&) = delete;
    ExecProcInfo& operator=(const ExecProcInfo&) = delete;

    const utf_string& GetCommand() const noexcept { return m_command; }
    zv::pid_t GetPid() const noexcept { return m_pid; }

    // kill(pid, sig), or for a child that leads a process group of its own
    // kill(-pid, sig), so that what it started ends with it: false (with a
    // warning line) when it fails.
    bool SendSignal(int sig);
    // Marks the child as the leader of a process group of its own.
    void SetLeadsGroup() noexcept { m_leadsGroup = true; }
    bool LeadsGroup() const noexcept { return m_leadsGroup; }
    // Sends nothing and returns true when the child's end is recorded.
    bool Kill(int sig);
    // SIGTERM, then true once the child has ended within the wait.
    bool TerminateWithSigTerm(DWORD milliseconds);
    // SIGKILL; true once it has been delivered.
    bool TerminateWithSigKill();
    // True when the child had ended, ended within closeWait after SIGTERM,
    // or was sent SIGKILL (after which its end is awaited for up to exitWait).
    bool KillWait(DWORD closeWait, DWORD exitWait);
    // KillWait with half the total for each wait.
    bool KillWaitTotal(DWORD totalMilliseconds);

    // Records a wait status. True when it is an end (exit or death by
    // signal); a stop or continue report sets the exit event only when
    // signalRequested is set.
    bool set_status(int waitStatus, bool signalRequested);
    // Records an end whose status is lost (the pid was taken by a new child
    // before the old one's end was seen): exit code -1 unless an end is
    // recorded already, exit event set.
    void set_lost();

    exit_code_t GetExitCode();
    // The event set at the child's end, for waits on several events.
    ywCore::event_handle_t GetExitEvent() const { return m_exitEvent.GetHandle(); }
    // 0 when the child has ended, WAIT_TIMEOUT, WAIT_FAILED when the event
    // has no live handle, or the error of the wait.
    DWORD WaitForExit(DWORD milliseconds);

    ChildProcessCallbackPtr GetCallback();
    void SetCallback(ChildProcessCallbackPtr callback);

private:
    std::int64_t ReadExitCode();

    const utf_string m_command;
    const zv::pid_t m_pid;
    std::atomic<bool> m_leadsGroup{false};
    ywCore::manualresetevent m_exitEvent;
    std::mutex m_lock;  // guards the fields below
    ChildProcessCallbackPtr m_callback;
    std::int32_t m_state = kStateRunning;
    std::int64_t m_exitCode = -1;
};

}  // namespace ywnetsys
