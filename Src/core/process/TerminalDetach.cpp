#include "core/process/TerminalDetach.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/errors/exceptions.h"
#include "core/host/WriteAll.h"
#include "core/logging/logsite.h"
#include "core/process/DataStream.h"

namespace ywCore {

namespace {

constexpr DWORD kDetachFailed = 6;

[[noreturn]] void ThrowDetachError(const char* what, const char* shortText, int error) {
    YW_LOG_ERROR << what << ", code [" << error << "], error [" << std::strerror(error) << "]";
    throw w32_exception(shortText, kDetachFailed);
}

// Points the target descriptors at /dev/null, opened with the flags.
void PointAtDevNull(int flags, std::initializer_list<int> targets) noexcept {
    const int fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0) return;
    bool keep = false;
    for (const int target : targets) {
        if (fd == target) {
            // The descriptor was free and landed on a target itself.
            ::fcntl(fd, F_SETFD, 0);
            keep = true;
        } else {
            ::dup2(fd, target);
        }
    }
    if (!keep) ::close(fd);
}

// The start report of a child detached until ready: one byte, and for a
// failure its text.
constexpr char kReadyByte = 'R';
constexpr char kFailedByte = 'F';

// The write end of the start report in the detached child; -1 once sent.
std::atomic<int>& StartReportFd() {
    static std::atomic<int> fd{-1};
    return fd;
}

void SendStartReport(const utf_string& report) {
    const int fd = StartReportFd().exchange(-1);
    if (fd < 0) return;
    WriteAll(fd, report.data(), report.size());
    ::close(fd);
}

// The parent of a child detached until ready: reads the child's report and
// ends with its outcome. Only the parent's own thread runs here.
[[noreturn]] void WaitForStartReport(int fd, DWORD waitMs) {
    std::string report;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            std::fprintf(stderr, "the agent did not report its start within [%lu] ms\n",
                         static_cast<unsigned long>(waitMs));
            std::fflush(stderr);
            ::_exit(1);
        }
        pollfd entry{fd, POLLIN, 0};
        const int polled = ::poll(
            &entry, 1,
            static_cast<int>(std::min<long long>(left.count(), std::numeric_limits<int>::max())));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) continue;
        char buffer[512];
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got > 0) {
            report.append(buffer, static_cast<std::size_t>(got));
            // A report is complete at its ready byte, or at the line end of
            // its failure text; the child's end of the pipe may stay open a
            // moment longer in a process it is starting.
            const bool complete = report[0] == kReadyByte ||
                                  (report[0] == kFailedByte && report.back() == '\n') ||
                                  report.size() >= 64 * 1024;
            if (!complete) continue;
        }
        break;  // complete, or the child closed its end or ended
    }
    if (!report.empty() && report[0] == kReadyByte) ::_exit(0);
    const std::string text = !report.empty() && report[0] == kFailedByte
                                 ? report.substr(1)
                                 : std::string("the agent ended during its start\n");
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    ::_exit(1);
}

}  // namespace

void RedirectStandardStreamsToNull() noexcept {
    PointAtDevNull(O_RDONLY, {STDIN_FILENO});
    PointAtDevNull(O_WRONLY, {STDOUT_FILENO, STDERR_FILENO});
}

void detach_signal_handler(int sig) {
    // Only async-signal-safe calls: the waiting parent ends without running
    // the process's exit handlers; its output was flushed before the fork.
    switch (sig) {
        case SIGUSR1:
            ::_exit(0);
        case SIGALRM:
        case SIGCHLD:
            ::_exit(1);
        default:
            return;
    }
}

void TerminalDetach::Detach(bool untilReady, DWORD readyWaitMs) {
    // The daemon changes to "/", so a relative path given by the operator is
    // taken against the directory the program was started in.
    if (!m_pidFilePath.empty()) {
        m_pidFilePath = boost::filesystem::absolute(m_pidFilePath).string();
    }

    int ready[2] = {-1, -1};
    if (untilReady && ::pipe2(ready, O_CLOEXEC) != 0) {
        ThrowDetachError("unable to make the start report pipe", "unable to fork daemon", errno);
    }
    if (!untilReady) {
        ::signal(SIGCHLD, detach_signal_handler);
        ::signal(SIGUSR1, detach_signal_handler);
        ::signal(SIGALRM, detach_signal_handler);
    }

    // What the program has written so far leaves once, from the parent.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) ThrowDetachError("unable to fork daemon", "unable to fork daemon", errno);

    if (pid > 0) {
        if (untilReady) {
            ::close(ready[1]);
            WaitForStartReport(ready[0], readyWaitMs);
        }
        // The parent ends in the handler: the child's SIGUSR1, or the alarm.
        ::alarm(2);
        ::pause();
        throw w32_exception("unreachable code", kDetachFailed);
    }
    if (untilReady) {
        ::close(ready[0]);
        StartReportFd().store(ready[1]);
    }

    logger::instance()->set_process_id(static_cast<std::uint64_t>(::getpid()));
    const pid_t parent = ::getppid();
    YW_LOG_INFO << "detached. Running process id [" << parent << "]";

    if (::setsid() < 0) {
        ThrowDetachError("unable to create a new session", "unable to create a new session", errno);
    }
    if (::chdir("/") != 0) {
        const int error = errno;
        YW_LOG_ERROR << "unable to change directory to ["
                     << "/"
                     << "], code [" << error << "], error [" << std::strerror(error) << "]";
        throw w32_exception("unable to change directory", kDetachFailed);
    }
    // The results are ignored: a daemon without /dev/null still runs.
    RedirectStandardStreamsToNull();

    if (!untilReady) {
        ::kill(parent, SIGUSR1);
        // The handlers served the parent's wait only; a later signal must
        // not end the daemon with a made-up status.
        ::signal(SIGUSR1, SIG_DFL);
        ::signal(SIGALRM, SIG_DFL);
        ::signal(SIGCHLD, SIG_DFL);
    }

    static_cast<void>(CreatePidFile(static_cast<int>(::getpid())));
}

void TerminalDetach::ReportReady() {
    SendStartReport(utf_string(1, kReadyByte));
}

void TerminalDetach::ReportFailure(const utf_string& text) {
    SendStartReport(kFailedByte + text + "\n");
}

DWORD TerminalDetach::CreatePidFile(int pid) const {
    YW_LOG_VERBOSE << "attemping to save  running pid [" << pid << "]";
    // Whatever is at the path, a link included, is replaced rather than
    // followed: the new file is created exclusively.
    const boost::filesystem::file_status found = boost::filesystem::symlink_status(m_pidFilePath);
    if (boost::filesystem::exists(found)) {
        YW_LOG_VERBOSE << "file [" << m_pidFilePath << "] exists. Deleting.";
        boost::filesystem::remove(m_pidFilePath);
    }
    auto stream = std::make_shared<CDataStream>();
    const DWORD opened = stream->Open(m_pidFilePath.c_str(), true);
    if (opened != 0) {
        YW_LOG_VERBOSE << "failed to open stream, error [0x" << std::hex << opened << "]";
        return opened;
    }
    const std::string text = std::to_string(pid);
    const DWORD written = stream->Write(text.data(), text.size());
    YW_LOG_VERBOSE << "PID write status [0x" << std::hex << written << "]";
    return written;
}

bool TerminalDetach::RemovePidFile(int pid) const {
    if (m_pidFilePath.empty()) return false;
    // Read without following a link: the file this process wrote is a
    // plain file, anything else at the path is not ours to remove.
    const int fd = ::open(m_pidFilePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat info {};
    char text[32] = {};
    ssize_t length = -1;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        do {
            length = ::read(fd, text, sizeof(text) - 1);
        } while (length < 0 && errno == EINTR);
    }
    ::close(fd);
    if (length <= 0 || std::string(text, static_cast<std::size_t>(length)) != std::to_string(pid)) {
        YW_LOG_VERBOSE << "pid file [" << m_pidFilePath << "] does not name process [" << pid
                       << "], left in place";
        return false;
    }
    if (::unlink(m_pidFilePath.c_str()) != 0) {
        YW_LOG_VERBOSE << "failed to remove pid file [" << m_pidFilePath << "], errno [" << errno
                       << "]";
        return false;
    }
    YW_LOG_VERBOSE << "pid file [" << m_pidFilePath << "] removed";
    return true;
}

void TerminalDetach::SetActiveUser(const utf_string& userName) {
    YW_LOG_VERBOSE << "setting active user [" << userName << "]";
    if (::getuid() != 0 && ::geteuid() != 0) return;

    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    passwd entry{};
    passwd* found = nullptr;
    int rc = 0;
    while ((rc = ::getpwnam_r(userName.c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
           ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr) {
        // Staying root silently would run the daemon with more rights than
        // the operator asked for.
        throw ywException(ZV_EINVAL, "SetActiveUser - user [" + userName + "] not found");
    }

    YW_LOG_VERBOSE << "running as root, reseting active user to [" << userName << "]";
    // Groups first: once the user id has changed they can no longer be set.
    if (::initgroups(found->pw_name, found->pw_gid) != 0) {
        const int error = errno;
        throw ywException(static_cast<DWORD>(error),
                          "SetActiveUser - cannot set the groups of user [" + userName + "]");
    }
    if (::setgid(found->pw_gid) != 0) {
        const int error = errno;
        throw ywException(static_cast<DWORD>(error),
                          "SetActiveUser - cannot set the group id of user [" + userName + "]");
    }
    if (::setuid(found->pw_uid) != 0) {
        const int error = errno;
        throw ywException(static_cast<DWORD>(error),
                          "SetActiveUser - cannot set the user id of user [" + userName + "]");
    }
}

}  // namespace ywCore
