#include "jobengine/exec/JobExecutionEngine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "AsyncRpcCommon/tasks/HostProperties.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "jobengine/agent/JobEngineConfiguration.h"
#include "jobengine/exec/ChildStatusStore.h"
#include "jobengine/exec/JobGroupGuard.h"
#include "jobengine/exec/JobResultsQueue.h"
#include "jobengine/exec/JobTypes.h"
#include "jobengine/records/JobDescription.h"
#include "jobengine/records/JsonJobException.h"
#include "netsys/ExecProcInfo.h"
#include "netsys/ProcessCreation.h"

namespace JobEngine {

// What the engine shares with the catchers of its children. The engine's
// destructor closes it (drains the results queue, stops every thread)
// before it lets go: a catcher may hold the last reference on the process
// registry's monitor thread, under the registry's lock, and there the
// destruction only frees memory.
struct JobExecutionEngine::Shared {
    explicit Shared(const Options& options)
        : poll(options.stream_limit),
          monitor(options.kill_grace),
          stream_limit(options.stream_limit),
          stop_grace(options.stop_grace),
          results([this](FinishedExecution& finished) {
              poll._results_proc_func(finished.exec_id, finished.exit_code,
                                      std::move(finished.std_out), std::move(finished.std_err),
                                      finished.overflow);
          }) {}

    ChildStatusStore statuses;
    PollFdManager poll;
    JobTimeoutMonitor monitor;
    JobTypes types;
    const std::size_t stream_limit;
    const std::chrono::nanoseconds stop_grace;
    JobResultsQueue results;
    // Guards closed: a catcher checks it and reports its child under this
    // lock, so none reaches the parts once the engine has closed them.
    std::mutex ending_lock;
    bool closed = false;
};

namespace {

std::string ExecPrefix(const zv::uuid::uuid_t& exec_id) {
    return "ExecID[" + zv::uuid::to_string(exec_id) + "]";
}

std::string ChildPrefix(const zv::uuid::uuid_t& exec_id, pid_t pid) {
    return ExecPrefix(exec_id) + " PID[" + std::to_string(pid) + "]";
}

// The folder in double quotes, each quote or ampersand inside preceded by an
// ampersand.
std::string QuotedFolder(const std::string& folder) {
    std::string text = "\"";
    for (const char c : folder) {
        if (c == '"' || c == '&') text += '&';
        text += c;
    }
    return text + "\"";
}

// A second descriptor for the same open pidfd, so that the monitor and the
// status record each own one.
ywCore::UniqueFd DuplicateFd(const std::shared_ptr<ywCore::UniqueFd>& fd) {
    if (!fd || !*fd) return ywCore::UniqueFd();
    return ywCore::UniqueFd(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0));
}

// Whether T seconds from now can be a deadline: they must fit in signed
// 64-bit nanoseconds, and the deadline must stay representable on the
// monotonic clock and as the wall-clock time the monitor logs.
bool FitsAsDeadline(std::int64_t seconds) {
    constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000000000;
    if (seconds <= 0 || seconds > kMaxSeconds) return false;
    const std::int64_t ns = seconds * 1000000000;
    const std::int64_t steady = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();
    const std::int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    const std::int64_t room = std::numeric_limits<std::int64_t>::max() - std::max(steady, wall);
    return ns <= room;
}

// Only async-signal-safe calls below: they run in the forked child.

// A descriptor that must end up on 0, 1 or 2 is first moved above 2, so that
// setting up one standard descriptor never overwrites another's source.
int MoveAbove2(int fd) {
    if (fd < 0 || fd > 2) return fd;
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

// Puts the source on the target without close-on-exec.
void PlaceOn(int source, int target) {
    if (source == target) {
        ::fcntl(target, F_SETFD, 0);
    } else if (source >= 0) {
        ::dup2(source, target);
    }
}

void WriteAll(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
}

// "chdir failed: " and the error number in decimal, on standard error.
[[noreturn]] void FailChdir(int error) {
    char text[32] = "chdir failed: ";
    std::size_t length = 14;
    char digits[12];
    std::size_t count = 0;
    unsigned int value = static_cast<unsigned int>(error);
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && count < sizeof(digits));
    while (count > 0) text[length++] = digits[--count];
    WriteAll(STDERR_FILENO, text, length);
    ::_exit(error);
}

struct Pipe {
    ywCore::UniqueFd read;
    ywCore::UniqueFd write;
};

}  // namespace

// The engine's part in the life of one child: its pipes, its set-up between
// fork and exec, and its end.
class OutputCatcher : public ywnetsys::ExecProcInfo::ChildProcessCallback {
public:
    OutputCatcher(const zv::uuid::uuid_t& exec_id, std::weak_ptr<JobExecutionEngine::Shared> shared,
                  std::string working_directory, std::string program, std::string description,
                  std::string log_level, std::int64_t timeout)
        : m_exec_id(exec_id),
          m_shared(std::move(shared)),
          m_working_directory(std::move(working_directory)),
          m_program(std::move(program)),
          m_description(std::move(description)),
          m_has_input(!m_description.empty()),
          m_log_level(std::move(log_level)),
          m_timeout(timeout) {}

    environment_t child_environment() override { return {{"JOBENGINE_LOGLEVEL", m_log_level}}; }

    // The file the job type's check resolved the command to, not a new
    // search: that is what was found safe to run.
    utf_string child_program() override { return m_program; }

    void before_fork() override {
        if (m_has_input) create_pipe(m_stdin);
        create_pipe(m_stdout);
        create_pipe(m_stderr);
    }

    void after_fork(zv::pid_t pid) override {
        if (pid == 0) {
            set_up_child();
        } else {
            set_up_parent(pid);
        }
    }

    void on_process_terminated(zv::pid_t pid, ywnetsys::ExecProcInfo_ptr_t info) override {
        const std::shared_ptr<JobExecutionEngine::Shared> shared = m_shared.lock();
        if (!shared) {
            close_handles();
            return;
        }
        std::lock_guard<std::mutex> ending(shared->ending_lock);
        if (shared->closed) {
            // The engine is being destroyed: nothing is left to report to.
            close_handles();
            return;
        }
        if (shared->monitor.remove(pid)) {
            // It was being ended: what it started and left in its group goes
            // with it. The group's id cannot be another's while a member of
            // it lives, and without members the call finds nothing.
            ::kill(-pid, SIGKILL);
        }
        JobGroupGuard::Remove(pid);
        const auto code = info->GetExitCode();
        FinishedExecution finished;
        finished.exec_id = m_exec_id;
        finished.exit_code = static_cast<int>(code.second);
        finished.overflow.limit = shared->stream_limit;
        finished.overflow.std_out = shared->poll.remove_fd(pid, 1, finished.std_out, true);
        finished.overflow.std_err = shared->poll.remove_fd(pid, 2, finished.std_err, true);
        // The texts go to the results path alone: a job's output is held
        // once on its way, not also in its status record.
        shared->statuses.set_exit(m_exec_id, static_cast<int>(code.first), finished.exit_code,
                                  std::string(), std::string());
        YW_LOG_INFO << ChildPrefix(m_exec_id, pid) << ": "
                    << "terminated, ec=" << finished.exit_code
                    << ", stdout=" << finished.std_out.size()
                    << " bytes, stderr=" << finished.std_err.size() << " bytes";
        m_pidfd.reset();
        // Storing and sending the result happen on the results thread: this
        // runs under the process registry's lock.
        shared->results.push(std::move(finished));
    }

    zv::pid_t pid() const { return m_pid; }

private:
    void close_handles() {
        m_stdin = Pipe();
        m_stdout = Pipe();
        m_stderr = Pipe();
        m_pidfd.reset();
    }

    void create_pipe(Pipe& pipe) {
        int fds[2] = {-1, -1};
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            const int error = errno;
            throw ywException(static_cast<DWORD>(error), "failed to create pipe for execution [" +
                                                             zv::uuid::to_string(m_exec_id) + "]");
        }
        pipe.read.reset(fds[0]);
        pipe.write.reset(fds[1]);
    }

    // In the parent, before the child is released by its start signal: the
    // deadline and the status record exist before the child can end, and
    // both name it by its pidfd.
    void set_up_parent(zv::pid_t pid) {
        m_pid = pid;
        m_pidfd = std::make_shared<ywCore::UniqueFd>(
            static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
        if (!*m_pidfd) {
            const int error = errno;
            YW_LOG_WARN << ChildPrefix(m_exec_id, pid) << ": "
                        << "no pidfd, the child cannot be signalled: " << error;
        }
        // Listed before the program can start: a guard that finds the
        // engine gone ends the group.
        JobGroupGuard::Add(pid);
        const std::shared_ptr<JobExecutionEngine::Shared> shared = m_shared.lock();
        if (!shared) return;
        if (FitsAsDeadline(m_timeout)) {
            shared->monitor.insert(
                std::chrono::steady_clock::now() + std::chrono::seconds(m_timeout), pid,
                DuplicateFd(m_pidfd));
        }
        shared->statuses.add_if_absent(
            m_exec_id, ChildStatus(ChildStatus::kStateRunning, 0, "", "", pid, m_pidfd));
        if (m_has_input) {
            m_stdin.read.reset();
            PollFdManager::write_to_child(std::move(m_stdin.write), std::move(m_description));
        }
        m_stdout.write.reset();
        shared->poll.add_fd(m_exec_id, pid, 1, std::move(m_stdout.read));
        m_stderr.write.reset();
        shared->poll.add_fd(m_exec_id, pid, 2, std::move(m_stderr.read));
    }

    // In the child, after the start signal: standard descriptors first, so
    // that a failed change of folder reaches the job's standard error.
    void set_up_child() {
        int input = -1;
        if (m_has_input) {
            input = MoveAbove2(m_stdin.read.get());
        } else {
            input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            input = MoveAbove2(input);
        }
        const int output = MoveAbove2(m_stdout.write.get());
        const int error = MoveAbove2(m_stderr.write.get());
        if (input >= 0) {
            PlaceOn(input, STDIN_FILENO);
        } else {
            ::close(STDIN_FILENO);
        }
        PlaceOn(output, STDOUT_FILENO);
        PlaceOn(error, STDERR_FILENO);
        if (::syscall(SYS_close_range, 3U, UINT_MAX, 0U) != 0) {
            for (int fd = 3; fd < 65536; ++fd) ::close(fd);
        }
        if (::chdir(m_working_directory.c_str()) != 0) FailChdir(errno);
    }

    const zv::uuid::uuid_t m_exec_id;
    const std::weak_ptr<JobExecutionEngine::Shared> m_shared;
    const std::string m_working_directory;
    const std::string m_program;
    // Handed to the writer of the child's input once the child exists.
    std::string m_description;
    const bool m_has_input;
    const std::string m_log_level;
    const std::int64_t m_timeout;
    Pipe m_stdin;
    Pipe m_stdout;
    Pipe m_stderr;
    zv::pid_t m_pid = 0;
    std::shared_ptr<ywCore::UniqueFd> m_pidfd;
};

JobExecutionEngine::JobExecutionEngine() : JobExecutionEngine(Options()) {}

JobExecutionEngine::JobExecutionEngine(const Options& options)
    : m_shared(std::make_shared<Shared>(options)) {
    create_jobtype_execution_map();
}

JobExecutionEngine::~JobExecutionEngine() {
    Close();
}

void JobExecutionEngine::Close() {
    {
        std::lock_guard<std::mutex> ending(m_shared->ending_lock);
        m_shared->closed = true;
    }
    // What ended before reaches the results callback while the engine still
    // exists; then no thread of the engine is left.
    m_shared->results.close();
    m_shared->poll.Stop();
    m_shared->monitor.Stop();
}

void JobExecutionEngine::create_jobtype_execution_map() {
    YW_LOG_INFO << "Creating job type execution map";
    m_shared->types.LoadJobTypes(JobEngineConfiguration::instance().plugins_root());
}

void JobExecutionEngine::SubmitJob(const zv::uuid::uuid_t& exec_id,
                                   const JobDescription& description) {
    JobTypeExecutionInfo info;
    try {
        info = m_shared->types.GetJobTypeInfo(description.JobType);
    } catch (const std::out_of_range&) {
        YW_LOG_ERROR << ExecPrefix(exec_id) << ": "
                     << "unrecognized job type, type not found: " << description.JobType;
        throw;
    }
    info.timeout = description.Timeout;
    std::string text;
    try {
        text = JobDescription::to_json(description).write();
    } catch (const JsonJobException&) {
        YW_LOG_ERROR << ExecPrefix(exec_id) << ": "
                     << "unable to serialize job description";
        throw;
    }
    SubmitJob(exec_id, std::move(info), std::move(text));
}

void JobExecutionEngine::SubmitJob(zv::uuid::uuid_t exec_id, JobTypeExecutionInfo info,
                                   std::string description) {
    const std::string command = info.command.command;
    const std::vector<std::string> args = info.command.args;
    YW_LOG_VERBOSE << ExecPrefix(exec_id) << ": "
                   << "working directory: " << QuotedFolder(info.working_directory);
    YW_LOG_INFO << ExecPrefix(exec_id) << ": "
                << "executing command: " << info.command.to_string();
    std::string log_level;
    try {
        log_level = ywAsyncRpcCommon::GetLogLevelName();
    } catch (const std::exception&) {
        log_level.clear();
    }
    const auto catcher =
        std::make_shared<OutputCatcher>(exec_id, m_shared, info.working_directory, info.program,
                                        std::move(description), std::move(log_level), info.timeout);
    ywnetsys::ExecProcInfo_ptr_t record;
    try {
        // No folder: the child changes to it itself, after its standard
        // descriptors are set up, so that a failure reaches its error stream.
        record = ywnetsys::Create_Process(command, args, nullptr, catcher, false, true);
    } catch (...) {
        // The parent's part may have run before the start failed: the child
        // is not registered and will never be reported.
        if (const zv::pid_t pid = catcher->pid()) {
            JobGroupGuard::Remove(pid);
            m_shared->monitor.remove(pid);
            std::string ignored;
            m_shared->poll.remove_fd(pid, 1, ignored, true);
            m_shared->poll.remove_fd(pid, 2, ignored, true);
            m_shared->statuses.erase(exec_id);
        }
        throw;
    }
    YW_LOG_INFO << ChildPrefix(exec_id, record->GetPid()) << ": "
                << "running, timeout=" << info.timeout << " secs";
}

void JobExecutionEngine::CancelJob(zv::uuid::uuid_t exec_id) {
    const ChildStatus record = m_shared->statuses.find(exec_id);
    if (record.pid() == 0) {
        YW_LOG_WARN << ChildPrefix(exec_id, 0) << ": "
                    << "cannot cancel job, not found";
        return;
    }
    // Its end is recorded: the pid may already belong to another process.
    if (record.state() == ChildStatus::kStateEnded) return;
    YW_LOG_INFO << ChildPrefix(exec_id, record.pid()) << ": "
                << "cancel, changing timeout to now";
    m_shared->monitor.insert(std::chrono::steady_clock::now(), record.pid(),
                             DuplicateFd(record.pidfd()));
}

void JobExecutionEngine::RemoveExecution(const zv::uuid::uuid_t& exec_id) {
    m_shared->statuses.erase(exec_id);
}

void JobExecutionEngine::Stop() {}

std::size_t JobExecutionEngine::EndAll() {
    const auto now = std::chrono::steady_clock::now();
    std::size_t ended = 0;
    for (const ChildStatus& record : m_shared->statuses.running()) {
        if (record.pid() == 0) continue;
        YW_LOG_INFO << "PID[" << record.pid() << "]: "
                    << "ending the job, the job engine stops";
        m_shared->monitor.insert(now, record.pid(), DuplicateFd(record.pidfd()),
                                 m_shared->stop_grace);
        ++ended;
    }
    return ended;
}

ChildStatus JobExecutionEngine::GetChildStatus(const zv::uuid::uuid_t& exec_id) {
    return m_shared->statuses.find(exec_id);
}

PollFdManager& JobExecutionEngine::poll_manager() {
    return m_shared->poll;
}

}  // namespace JobEngine
