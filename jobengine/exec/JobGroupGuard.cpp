#include "jobengine/exec/JobGroupGuard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <set>

#include "core/logging/logsite.h"

namespace JobEngine {

namespace {

// One message from the engine: a group listed or unlisted.
struct GuardMessage {
    std::int32_t add;
    std::int32_t group;
};

// ---- The guard process: system calls and a fixed table only ----

std::int64_t MonotonicMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void SleepMs(long milliseconds) {
    timespec step{milliseconds / 1000, (milliseconds % 1000) * 1000000};
    while (::nanosleep(&step, &step) != 0 && errno == EINTR) {
    }
}

bool GroupExists(pid_t group) {
    return ::kill(-group, 0) == 0 || errno != ESRCH;
}

// Detaches from everything of the engine that the guard could keep alive or
// busy: descriptors, the working folder, signals a terminal or the engine's
// group could send.
void DetachGuard(int socket) {
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    ::prctl(PR_SET_NAME, "jobgroup-guard", 0, 0, 0);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    }
    const unsigned int keep = static_cast<unsigned int>(socket);
    if (keep > 3) ::syscall(SYS_close_range, 3U, keep - 1, 0U);
    ::syscall(SYS_close_range, keep + 1, UINT_MAX, 0U);
    if (null > 2 && null != socket) ::close(null);
    static_cast<void>(::chdir("/"));
}

[[noreturn]] void GuardMain(int socket, long graceMs) {
    DetachGuard(socket);
    static pid_t groups[JobGroupGuard::kMaxGroups];
    int count = 0;
    for (;;) {
        GuardMessage message{};
        const ssize_t n = ::recv(socket, &message, sizeof message, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (n != static_cast<ssize_t>(sizeof message) || message.group <= 1) continue;
        int at = 0;
        while (at < count && groups[at] != message.group) ++at;
        if (message.add != 0) {
            if (at == count && count < JobGroupGuard::kMaxGroups) groups[count++] = message.group;
        } else if (at < count) {
            groups[at] = groups[--count];
        }
    }
    // The engine has ended: whatever it still ran goes with it.
    for (int i = 0; i < count; ++i) ::kill(-groups[i], SIGTERM);
    const std::int64_t deadline = MonotonicMs() + graceMs;
    for (;;) {
        bool left = false;
        for (int i = 0; i < count && !left; ++i) left = GroupExists(groups[i]);
        if (!left || MonotonicMs() >= deadline) break;
        SleepMs(50);
    }
    for (int i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
    ::_exit(0);
}

// ---- The engine's side ----

// How long one message may wait for a guard that does not take it (stopped,
// or starved while many jobs start at once) before that guard counts as
// failed and is replaced: a message is never dropped.
constexpr int kSendTimeoutMs = 1000;

struct EngineSide {
    std::mutex lock;  // guards everything below
    int socket = -1;
    int pidfd = -1;
    pid_t pid = 0;
    bool gone = false;
    long graceMs = 0;
    // What the guard has been told to list, so that a replacement can be
    // told again.
    std::set<pid_t> groups;
};

EngineSide& Side() {
    static EngineSide side;
    return side;
}

bool SendMessage(int fd, bool add, pid_t group) {
    const GuardMessage message{add ? 1 : 0, static_cast<std::int32_t>(group)};
    for (;;) {
        const ssize_t n = ::send(fd, &message, sizeof message, MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(sizeof message)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

// With the lock held: forks a guard for the side. False (errno set) when it
// could not be made.
bool ForkGuard(EngineSide& side) {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return false;
    const timeval timeout{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
    static_cast<void>(::setsockopt(fds[0], SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout));
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        errno = error;
        return false;
    }
    if (pid == 0) {
        ::close(fds[0]);
        GuardMain(fds[1], side.graceMs);
    }
    ::close(fds[1]);
    // Opened before the guard can have been reaped: it ends only when its
    // socket closes or it is killed.
    side.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
    side.socket = fds[0];
    side.pid = pid;
    side.gone = false;
    return true;
}

// With the lock held: whether the guard has ended (or closed its end).
bool GuardEnded(const EngineSide& side) {
    if (side.pidfd >= 0) {
        pollfd entry{side.pidfd, POLLIN, 0};
        if (::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0) return true;
    }
    pollfd entry{side.socket, POLLOUT, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR)) != 0;
}

// With the lock held: the guard that failed is killed first (a guard that
// only stopped taking messages would otherwise end every listed group when
// its socket closes), then a new one is told every listed group.
void ReplaceGuard(EngineSide& side, const char* why) {
    const pid_t old = side.pid;
    if (side.pidfd >= 0) {
        static_cast<void>(::syscall(SYS_pidfd_send_signal, side.pidfd, SIGKILL, nullptr, 0U));
        ::close(side.pidfd);
        side.pidfd = -1;
    }
    ::close(side.socket);
    side.socket = -1;
    side.pid = 0;
    side.gone = true;
    if (!ForkGuard(side)) {
        const int error = errno;
        YW_LOG_ERROR << "the job group guard [" << old << "] " << why
                     << "; no new one could be started, error [" << error
                     << "]: job groups are not guarded";
        return;
    }
    for (const pid_t group : side.groups) {
        if (!SendMessage(side.socket, true, group)) {
            side.gone = true;
            YW_LOG_ERROR << "the job group guard [" << old << "] " << why << "; its replacement ["
                         << side.pid
                         << "] does not take the job groups: job groups are not guarded";
            return;
        }
    }
    YW_LOG_WARN << "the job group guard [" << old << "] " << why << "; a new one [" << side.pid
                << "] guards the [" << side.groups.size() << "] job group(s) running";
}

void Send(bool add, pid_t group) {
    if (group <= 1) return;
    EngineSide& side = Side();
    std::lock_guard<std::mutex> lock(side.lock);
    if (add) {
        side.groups.insert(group);
    } else {
        side.groups.erase(group);
    }
    if (side.socket < 0 || side.gone) return;
    if (SendMessage(side.socket, add, group)) return;
    const int error = errno;
    ReplaceGuard(side,
                 error == EAGAIN || error == EWOULDBLOCK ? "does not take messages" : "has ended");
}

}  // namespace

bool JobGroupGuard::Start(std::chrono::milliseconds grace) {
    EngineSide& side = Side();
    std::lock_guard<std::mutex> lock(side.lock);
    if (side.socket >= 0) return true;
    side.graceMs = static_cast<long>(grace.count());
    side.groups.clear();
    return ForkGuard(side);
}

bool JobGroupGuard::Running() {
    EngineSide& side = Side();
    std::lock_guard<std::mutex> lock(side.lock);
    if (side.socket < 0 || side.gone) return false;
    return !GuardEnded(side);
}

void JobGroupGuard::Check() {
    EngineSide& side = Side();
    std::lock_guard<std::mutex> lock(side.lock);
    if (side.socket < 0 || side.gone || !GuardEnded(side)) return;
    ReplaceGuard(side, "has ended");
}

pid_t JobGroupGuard::Pid() {
    EngineSide& side = Side();
    std::lock_guard<std::mutex> lock(side.lock);
    return side.pid;
}

void JobGroupGuard::Add(pid_t group) {
    Send(true, group);
}

void JobGroupGuard::Remove(pid_t group) {
    Send(false, group);
}

void JobGroupGuard::Stop(std::chrono::milliseconds wait) {
    int pidfd = -1;
    {
        EngineSide& side = Side();
        std::lock_guard<std::mutex> lock(side.lock);
        const bool running = side.socket >= 0 && !side.gone && !GuardEnded(side);
        if (side.socket >= 0) ::close(side.socket);
        if (running) {
            pidfd = side.pidfd;
        } else if (side.pidfd >= 0) {
            ::close(side.pidfd);
        }
        side.socket = -1;
        side.pidfd = -1;
        side.pid = 0;
        side.gone = false;
        side.groups.clear();
    }
    if (pidfd < 0) return;
    // Readable once the guard has ended (also when another thread reaps it).
    pollfd entry{pidfd, POLLIN, 0};
    const int timeout = wait.count() > INT_MAX ? INT_MAX : static_cast<int>(wait.count());
    while (::poll(&entry, 1, timeout) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
}

}  // namespace JobEngine
