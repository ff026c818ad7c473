#include "core/process/TerminalDetach.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/errors/exceptions.h"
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

void TerminalDetach::Detach() {
    // The daemon changes to "/", so a relative path given by the operator is
    // taken against the directory the program was started in.
    if (!m_pidFilePath.empty()) {
        m_pidFilePath = boost::filesystem::absolute(m_pidFilePath).string();
    }

    ::signal(SIGCHLD, detach_signal_handler);
    ::signal(SIGUSR1, detach_signal_handler);
    ::signal(SIGALRM, detach_signal_handler);

    // What the program has written so far leaves once, from the parent.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) ThrowDetachError("unable to fork daemon", "unable to fork daemon", errno);

    if (pid > 0) {
        // The parent ends in the handler: the child's SIGUSR1, or the alarm.
        ::alarm(2);
        ::pause();
        throw w32_exception("unreachable code", kDetachFailed);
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

    ::kill(parent, SIGUSR1);
    // The handlers served the parent's wait only; a later signal must not
    // end the daemon with a made-up status.
    ::signal(SIGUSR1, SIG_DFL);
    ::signal(SIGALRM, SIG_DFL);
    ::signal(SIGCHLD, SIG_DFL);

    static_cast<void>(CreatePidFile(static_cast<int>(::getpid())));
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
