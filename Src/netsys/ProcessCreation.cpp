#include "netsys/ProcessCreation.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sstream>
#include <utility>

#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "core/process/ProcessPrivileges.h"
#include "core/process/TerminalDetach.h"
#include "core/settings/CommandLineArgs.h"
#include "netsys/ProcessRegistry.h"

extern char** environ;

namespace ywnetsys {

namespace {

constexpr const char* kShell = "/bin/sh";
constexpr DWORD kTimedOut = 110;
constexpr DWORD kFirstForkFailed = 5;
// The exit status of a child whose start was called off.
constexpr int kStartRefused = 127;
// How long a timed-out child's group has to end on SIGTERM before SIGKILL.
constexpr DWORD kGroupTermWaitMs = 1000;

// Everything the child needs, made before the fork: between fork and exec
// the child only reads it and makes async-signal-safe calls.
struct ChildPlan {
    std::vector<std::string> argStorage;
    std::vector<char*> argv;
    // Not empty: the file to execute, argv[0] being the command; empty: the
    // command looked up along PATH.
    std::string program;
    std::vector<std::string> envStorage;
    std::vector<char*> envp;  // empty: the parent's environment
    std::string directory;
    bool hasDirectory = false;
    bool elevate = false;  // only when the recorded real user is not root
    // Not 0: the effective user a child without elevate runs as when it
    // starts as effective root. User ids belong to the whole process, so a
    // fork made while another thread holds an elevation would otherwise
    // hand root to a program nobody meant to elevate.
    uid_t dropToUid = 0;
    // The child leads a process group of its own, so that whatever it
    // starts can be ended with it.
    bool ownGroup = false;
};

uid_t RecordedRealUid() {
    return ywCore::ProcessPrivileges::instance()->GetEffectiveUIDChanger()->GetOriginalUid();
}

ChildPlan MakePlan(const std::string& command, const std::vector<std::string>& args,
                   const ExecProcInfo::ChildProcessCallback::environment_t& environment,
                   const utf_char* directory, bool elevate) {
    ChildPlan plan;
    plan.argStorage.reserve(args.size() + 1);
    plan.argStorage.push_back(command);
    plan.argStorage.insert(plan.argStorage.end(), args.begin(), args.end());
    for (auto& arg : plan.argStorage) plan.argv.push_back(&arg[0]);
    plan.argv.push_back(nullptr);

    if (!environment.empty()) {
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            const char* equals = std::strchr(*entry, '=');
            const std::string name =
                equals ? std::string(*entry, static_cast<std::size_t>(equals - *entry)) : *entry;
            if (environment.count(name) == 0) plan.envStorage.emplace_back(*entry);
        }
        for (const auto& variable : environment) {
            plan.envStorage.push_back(variable.first + "=" + variable.second);
        }
        for (auto& entry : plan.envStorage) plan.envp.push_back(&entry[0]);
        plan.envp.push_back(nullptr);
    }

    if (directory != nullptr) {
        plan.directory = directory;
        plan.hasDirectory = true;
    }
    const uid_t recorded = RecordedRealUid();
    plan.elevate = elevate && recorded != 0;
    if (!elevate) plan.dropToUid = recorded;
    return plan;
}

// Throws the error a chdir to the directory would give, so that a directory
// the child could not enter is refused before anything is forked.
void CheckDirectory(const utf_char* directory, const char* errorText) {
    struct stat info;
    int error = 0;
    if (::stat(directory, &info) != 0) {
        error = errno;
    } else if (!S_ISDIR(info.st_mode)) {
        error = ENOTDIR;
    } else if (::faccessat(AT_FDCWD, directory, X_OK, AT_EACCESS) != 0) {
        error = errno;
    }
    if (error != 0) throw ywException(static_cast<DWORD>(error), errorText + utf_string(directory));
}

// ---- Async-signal-safe steps of a child between fork and exec ----

// The plan's user change: 0, or the errno of a drop that failed (the child
// must not go on as root then).
int ApplyUser(const ChildPlan& plan) {
    if (plan.elevate) {
        static_cast<void>(::seteuid(0));
    } else if (plan.dropToUid != 0 && ::geteuid() == 0 && ::seteuid(plan.dropToUid) != 0) {
        return errno;
    }
    return 0;
}

void CloseDescriptorRange(unsigned int first, unsigned int last) {
    if (first > last) return;
    if (::close_range(first, last, 0) == 0) return;
    // Kernels without close_range: every descriptor the limit allows.
    const long max = ::sysconf(_SC_OPEN_MAX);
    const unsigned long limit = max > 0 ? static_cast<unsigned long>(max) : 1024UL;
    const unsigned long end = std::min(limit, static_cast<unsigned long>(last) + 1UL);
    for (unsigned long fd = first; fd < end; ++fd) ::close(static_cast<int>(fd));
}

// Closes every descriptor above 2 except keep (-1: none).
void CloseDescriptorsAbove2(int keep) {
    if (keep < 3) {
        CloseDescriptorRange(3, UINT_MAX);
        return;
    }
    CloseDescriptorRange(3, static_cast<unsigned int>(keep) - 1);
    CloseDescriptorRange(static_cast<unsigned int>(keep) + 1, UINT_MAX);
}

// Default handlers and an empty mask, whatever the parent had installed,
// ignored or blocked.
void ResetSignals() {
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        if (::sigaction(sig, &action, nullptr) != 0) {
            // The C library refuses the signals it reserves for itself, but
            // an ignored disposition of those would still pass through exec:
            // ask the kernel directly (handler, flags, restorer, mask).
            struct {
                void (*handler)(int);
                unsigned long flags;
                void (*restorer)();
                unsigned long mask;
            } kernel_action = {SIG_DFL, 0, nullptr, 0};
            ::syscall(SYS_rt_sigaction, sig, &kernel_action, nullptr, sizeof(kernel_action.mask));
        }
    }
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
}

void Exec(const ChildPlan& plan) {
    if (!plan.program.empty()) {
        ::execve(plan.program.c_str(), plan.argv.data(),
                 plan.envp.empty() ? environ : plan.envp.data());
    } else if (plan.envp.empty()) {
        ::execvp(plan.argv[0], plan.argv.data());
    } else {
        ::execvpe(plan.argv[0], plan.argv.data(), plan.envp.data());
    }
}

// Writes the error to the report pipe (if any) and ends the child with it.
[[noreturn]] void FailChild(int reportFd, int error, int status) {
    if (reportFd >= 0) {
        ssize_t rc;
        do {
            rc = ::write(reportFd, &error, sizeof(error));
        } while (rc < 0 && errno == EINTR);
    }
    ::_exit(status);
}

// Waits for the parent's start byte; false on end-of-file without it.
bool ReceiveStartByte(int fd) {
    char byte;
    for (;;) {
        const ssize_t rc = ::read(fd, &byte, 1);
        if (rc == 1) return true;
        if (rc < 0 && errno == EINTR) continue;
        return false;
    }
}

[[noreturn]] void RunRegisteredChild(const ChildPlan& plan,
                                     ExecProcInfo::ChildProcessCallback* callback,
                                     SmartPipeHandles<>& startPipe) {
    if (plan.ownGroup && ::setpgid(0, 0) != 0) ::_exit(errno);
    if (const int error = ApplyUser(plan)) ::_exit(error);
    ResetSignals();
    startPipe.close_write();
    // The program runs only once the parent has sent the start byte. The
    // closing of the parent's ends is no signal: a sibling forked by another
    // thread may hold a copy of the write end until its own exec, and a
    // parent whose set-up failed after the fork closes its ends without
    // having registered this child.
    if (startPipe.is_read_open() && !ReceiveStartByte(startPipe.read_fd())) {
        ::_exit(kStartRefused);
    }
    startPipe.close_read();
    if (plan.hasDirectory && ::chdir(plan.directory.c_str()) != 0) ::_exit(errno);
    if (callback != nullptr) {
        callback->after_fork(0);
    } else {
        SetupChildDescriptors();
    }
    Exec(plan);
    ::_exit(errno);
}

[[noreturn]] void RunDetachedChild(const ChildPlan& plan, int reportFd) {
    const pid_t second = ::fork();
    if (second < 0) FailChild(reportFd, errno, 1);
    if (second > 0) ::_exit(0);

    if (::setsid() < 0) FailChild(reportFd, errno, 1);
    if (const int error = ApplyUser(plan)) FailChild(reportFd, error, error);
    if (plan.hasDirectory && ::chdir(plan.directory.c_str()) != 0) {
        const int error = errno;
        FailChild(reportFd, error, error);
    }
    ResetSignals();
    ywCore::RedirectStandardStreamsToNull();
    // The report pipe closes itself at exec.
    CloseDescriptorsAbove2(reportFd);
    Exec(plan);
    const int error = errno;
    FailChild(reportFd, error, error);
}

bool SendStartByte(int fd) {
    const char byte = 'G';
    for (;;) {
        const ssize_t rc = ::write(fd, &byte, 1);
        if (rc == 1) return true;
        if (rc < 0 && errno == EINTR) continue;
        return false;
    }
}

std::vector<std::string> ShellArguments(const utf_string& commandText) {
    return {"-c", commandText};
}

zv::pid_t Spawn(const std::string& command, const std::vector<std::string>& args,
                ExecProcInfo::ChildProcessCallbackPtr callback, SmartPipeHandles<>& startPipe,
                bool elevate, const utf_char* directory, bool ownGroup) {
    ChildPlan plan = MakePlan(command, args,
                              callback ? callback->child_environment()
                                       : ExecProcInfo::ChildProcessCallback::environment_t(),
                              directory, elevate);
    plan.ownGroup = ownGroup;
    if (callback) plan.program = callback->child_program();

    if (ywCore::logger::instance()->is_level_enabled(ywCore::logger::verbose)) {
        std::ostringstream params;
        for (const char* arg : plan.argv) params << "[" << (arg ? arg : "NULL") << "], ";
        YW_LOG_VERBOSE << "execvp params :" << params.str() << "]";
    }

    if (callback) callback->before_fork();
    const zv::pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        YW_LOG_WARN << "fork call failed, error [" << error << "]";
        throw ywException(static_cast<DWORD>(error), "ywnetsys::ExecuteProcess - fork call Failed");
    }
    if (pid == 0) RunRegisteredChild(plan, callback.get(), startPipe);
    // Also set from this side, so that the group exists whichever of the two
    // runs first; the child's own call makes this one fail harmlessly.
    if (ownGroup) static_cast<void>(::setpgid(pid, pid));

    if (callback) callback->after_fork(pid);
    YW_LOG_INFO << "created process [" << command << "], arguments["
                << boost::algorithm::join(args, " ") << "], pid [" << pid << "]";
    return pid;
}

// With signalGroup the record's signals reach the child's whole group; it
// is marked before the start byte lets the program run.
ExecProcInfo_ptr_t CreateRegistered(const utf_string& command, const std::vector<std::string>& args,
                                    const utf_char* directory,
                                    ExecProcInfo::ChildProcessCallbackPtr callback, bool elevate,
                                    bool ownGroup, bool signalGroup) {
    if (directory != nullptr)
        CheckDirectory(directory, "ywnetsys::ExecuteProcess - cannot chdir to ");
    const std::string trimmed = boost::algorithm::trim_copy(command);

    SmartPipeHandles<> startPipe;
    if (const int error = startPipe.Create()) {
        throw ywException(
            static_cast<DWORD>(error),
            "Create_Process - failed to create pipe while creating process [" + trimmed + "]");
    }
    ExecProcInfo_ptr_t record = ProcessRegistry::instance()->register_process(trimmed, [&]() {
        return Spawn(trimmed, args, callback, startPipe, elevate, directory, ownGroup);
    });
    if (signalGroup) record->SetLeadsGroup();
    if (callback) record->SetCallback(callback);

    YW_LOG_INFO << "sending to child process GO command";
    // Written while the read end is still open here, so the write can
    // neither block (the pipe is empty) nor meet a pipe without a reader.
    if (!SendStartByte(startPipe.write_fd())) {
        YW_LOG_WARN << "failed to send the start byte to pid [" << record->GetPid() << "], error ["
                    << errno << "]";
    }
    startPipe.close_read();
    startPipe.close_write();
    return record;
}

// False when no group of that id exists.
bool SignalGroup(zv::pid_t group, int sig) {
    if (::kill(-group, sig) == 0) {
        YW_LOG_INFO << "process group [" << group << "] was signaled with [" << sig << "]";
        return true;
    }
    if (errno == ESRCH) return false;
    YW_LOG_WARN << "failed to signal process group [" << group << "] with [" << sig << "]. Error ["
                << errno << "]";
    return true;
}

// Ends a child together with everything it started: a shell's own end
// would leave its background jobs and pipelines running. A child that leads
// no group of its own (a pid names a group only while its leader's group
// exists) is ended alone.
void EndChildGroup(ExecProcInfo& record) {
    if (!SignalGroup(record.GetPid(), SIGTERM)) {
        static_cast<void>(record.KillWait(kGroupTermWaitMs, kGroupTermWaitMs));
        return;
    }
    static_cast<void>(record.WaitForExit(kGroupTermWaitMs));
    // Other members may outlive the leader's end, or ignore SIGTERM.
    SignalGroup(record.GetPid(), SIGKILL);
}

bool IsSet(const ywCore::event_handle_t& event) {
    return event && ywCore::WaitForSingleEvent(event, 0) == 0;
}

[[noreturn]] void ThrowStopped(const utf_string& command) {
    throw w32_exception("[" + command + "] was ended: the program is stopping", kChildStopped);
}

}  // namespace

void SetupChildDescriptors() {
    ::close(STDIN_FILENO);
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd == STDIN_FILENO) {
        // Landed on standard input itself, which must pass through exec.
        ::fcntl(fd, F_SETFD, 0);
    } else if (fd > STDIN_FILENO) {
        ::dup2(fd, STDIN_FILENO);
        ::close(fd);
    }
    CloseDescriptorsAbove2(-1);
}

zv::pid_t SpawnProcess(const std::string& command, const std::vector<std::string>& args,
                       ExecProcInfo::ChildProcessCallbackPtr callback,
                       SmartPipeHandles<>& startPipe, bool elevate, const utf_char* directory) {
    return Spawn(command, args, std::move(callback), startPipe, elevate, directory, false);
}

ExecProcInfo_ptr_t Create_Process(const utf_string& command, const std::vector<std::string>& args,
                                  const utf_char* directory,
                                  ExecProcInfo::ChildProcessCallbackPtr callback, bool elevate,
                                  bool ownGroup) {
    return CreateRegistered(command, args, directory, std::move(callback), elevate, ownGroup,
                            ownGroup);
}

ExecProcInfo_ptr_t Create_Process(const utf_string& command, const utf_string& cmdLineArgs,
                                  const utf_char* directory,
                                  ExecProcInfo::ChildProcessCallbackPtr callback, bool elevate,
                                  bool ownGroup) {
    utf_string error;
    const std::vector<std::string> args = ywCore::SplitCommandLine(cmdLineArgs, error);
    if (!error.empty()) {
        throw ywException(static_cast<DWORD>(-1),
                          "Create_Process - cannot parse command line arguments [" + error +
                              "], cmdLineArgs [" + cmdLineArgs + "]");
    }
    return Create_Process(command, args, directory, std::move(callback), elevate, ownGroup);
}

ChildWait WaitForExitOrStop(ExecProcInfo& child, DWORD timeoutMs,
                            const ywCore::event_handle_t& stop) {
    DWORD rc = WAIT_FAILED;
    if (stop) {
        const ywCore::event_handle_t handles[2] = {child.GetExitEvent(), stop};
        rc = ywCore::WaitForMultipleEvents(2, handles, false, timeoutMs);
    } else {
        rc = child.WaitForExit(timeoutMs);
    }
    if (rc == 0) return ChildWait::Ended;
    if (rc == WAIT_TIMEOUT) return ChildWait::TimedOut;
    if (rc == 1) {
        YW_LOG_WARN << "process [" << child.GetCommand() << "], pid [" << child.GetPid()
                    << "] is ended: the program is stopping";
        EndChildGroup(child);
        return ChildWait::Stopped;
    }
    YW_LOG_ERROR << "waiting for pid [" << child.GetPid() << "] failed: " << rc;
    throw ywException(ZV_EBADF, "ywnetsys::WaitForExitOrStop - the wait failed");
}

DWORD ExecuteProcess(const utf_string& command, const std::vector<std::string>& args,
                     DWORD timeoutMs, const utf_char* directory, bool elevate) {
    return ExecuteProcess(command, args, timeoutMs, directory, elevate, nullptr);
}

DWORD ExecuteProcess(const utf_string& command, const std::vector<std::string>& args,
                     DWORD timeoutMs, const utf_char* directory, bool elevate,
                     const ywCore::event_handle_t& stop) {
    YW_LOG_VERBOSE << "executing [" << command << "], args count [" << args.size() << "], timeout ["
                   << timeoutMs << "]";
    if (IsSet(stop)) ThrowStopped(command);
    // A waited child leads its own group, which the time-out ends as a whole.
    const ExecProcInfo_ptr_t record =
        CreateRegistered(command, args, directory, nullptr, elevate, timeoutMs != 0, false);
    if (timeoutMs == 0) return 0;

    const ChildWait waited = WaitForExitOrStop(*record, timeoutMs, stop);
    YW_LOG_INFO << "WaitExit rtns [" << static_cast<int>(waited) << "] for [" << command
                << "], pid [" << record->GetPid() << "]";
    if (waited == ChildWait::Stopped) ThrowStopped(command);
    if (waited == ChildWait::Ended) {
        const std::int64_t code = record->GetExitCode().second;
        YW_LOG_INFO << "process exit code was [" << code << "L], returning.";
        return static_cast<DWORD>(code);
    }
    EndChildGroup(*record);
    YW_LOG_ERROR << "process [" << command
                 << "] was terminated after failing to complete within the timeout period.";
    return kTimedOut;
}

DWORD ExecuteProcess(const utf_string& command, const utf_string& cmdLineArgs, DWORD timeoutMs,
                     const utf_char* directory, bool elevate) {
    utf_string error;
    const std::vector<std::string> args = ywCore::SplitCommandLine(cmdLineArgs, error);
    if (!error.empty()) return ZV_EINVAL;
    return ExecuteProcess(command, args, timeoutMs, directory, elevate);
}

DWORD ExecuteProcess(const utf_string& command, const utf_string& cmdLineArgs, DWORD timeoutMs,
                     const utf_char* directory) {
    return ExecuteProcess(command, cmdLineArgs, timeoutMs, directory, false);
}

DWORD ExecuteProcessDetached(const utf_string& command, const std::vector<std::string>& args,
                             const utf_char* directory, bool elevate) {
    if (directory != nullptr) {
        CheckDirectory(directory, "ywnetsys::ExecuteProcessDetached - cannot chdir to ");
    }
    const ChildPlan plan = MakePlan(
        command, args, ExecProcInfo::ChildProcessCallback::environment_t(), directory, elevate);

    // The program's start is reported through a pipe that closes itself at
    // exec: end-of-file means it runs, an errno means it could not start.
    SmartPipeHandles<> report;
    if (const int error = report.Create()) {
        YW_LOG_ERROR << "unable to create a pipe, code [" << error << "], error ["
                     << std::strerror(error) << "]";
        return static_cast<DWORD>(error);
    }

    YW_LOG_VERBOSE << "ready to fork...";
    const pid_t first = ::fork();
    if (first < 0) {
        const int error = errno;
        YW_LOG_ERROR << "unable to fork, code [" << error << "], error [" << std::strerror(error)
                     << "]";
        return kFirstForkFailed;
    }
    if (first == 0) {
        report.close_read();
        RunDetachedChild(plan, report.write_fd());
    }

    report.close_write();
    int status = -1;
    pid_t rc;
    do {
        rc = ::waitpid(first, &status, 0);
    } while (rc < 0 && errno == EINTR);

    int error = 0;
    std::size_t got = 0;
    char* bytes = reinterpret_cast<char*>(&error);
    while (got < sizeof(error)) {
        const ssize_t n = ::read(report.read_fd(), bytes + got, sizeof(error) - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    const DWORD result = got == sizeof(error) ? static_cast<DWORD>(error) : 0;
    YW_LOG_INFO << "waitpid [" << first << "], returned [" << rc << "], status [" << status
                << "]. Exiting with " << result << " code.";
    return result;
}

DWORD ExecuteShellCommand(const utf_string& commandText, DWORD timeoutMs, const utf_char* directory,
                          bool elevate) {
    return ExecuteProcess(kShell, ShellArguments(commandText), timeoutMs, directory, elevate);
}

DWORD ExecuteShellCommand(const utf_string& commandText, DWORD timeoutMs, const utf_char* directory,
                          bool elevate, const ywCore::event_handle_t& stop) {
    return ExecuteProcess(kShell, ShellArguments(commandText), timeoutMs, directory, elevate, stop);
}

DWORD ExecuteShellCommandDetached(const utf_string& commandText, const utf_char* directory,
                                  bool elevate) {
    return ExecuteProcessDetached(kShell, ShellArguments(commandText), directory, elevate);
}

ExecProcInfo_ptr_t CreateShellProcess(const utf_string& commandText, const utf_char* directory,
                                      ExecProcInfo::ChildProcessCallbackPtr callback,
                                      bool elevate) {
    return Create_Process(kShell, ShellArguments(commandText), directory, std::move(callback),
                          elevate);
}

}  // namespace ywnetsys
