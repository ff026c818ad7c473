#include "jobengine/exec/JobGroupGuard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace JobEngine {

namespace {

// One message from the engine: a group listed or unlisted.
struct GuardMessage {
    std::int32_t add;
    std::int32_t group;
};

std::atomic<int> g_socket{-1};
std::atomic<pid_t> g_pid{0};
std::atomic<bool> g_gone{false};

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

void Send(bool add, pid_t group) {
    const int fd = g_socket.load();
    if (fd < 0 || group <= 1) return;
    const GuardMessage message{add ? 1 : 0, static_cast<std::int32_t>(group)};
    const ssize_t n = ::send(fd, &message, sizeof message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EINTR) g_gone = true;
}

}  // namespace

bool JobGroupGuard::Start(std::chrono::milliseconds grace) {
    if (g_socket.load() >= 0) return true;
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return false;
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
        GuardMain(fds[1], static_cast<long>(grace.count()));
    }
    ::close(fds[1]);
    g_gone = false;
    g_pid = pid;
    g_socket = fds[0];
    return true;
}

bool JobGroupGuard::Running() {
    const int fd = g_socket.load();
    if (fd < 0 || g_gone.load()) return false;
    pollfd entry{fd, POLLOUT, 0};
    if (::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR)) != 0) g_gone = true;
    return !g_gone.load();
}

pid_t JobGroupGuard::Pid() {
    return g_pid.load();
}

void JobGroupGuard::Add(pid_t group) {
    Send(true, group);
}

void JobGroupGuard::Remove(pid_t group) {
    Send(false, group);
}

void JobGroupGuard::Stop(std::chrono::milliseconds wait) {
    const bool running = Running();
    const pid_t pid = g_pid.exchange(0);
    // Opened while the guard still holds its end: the pid is still its own.
    const int pidfd =
        running && pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)) : -1;
    const int fd = g_socket.exchange(-1);
    if (fd >= 0) ::close(fd);
    g_gone = false;
    if (pidfd < 0) return;
    // Readable once the guard has ended (also when another thread reaps it).
    pollfd entry{pidfd, POLLIN, 0};
    const int timeout = wait.count() > INT_MAX ? INT_MAX : static_cast<int>(wait.count());
    while (::poll(&entry, 1, timeout) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
}

}  // namespace JobEngine
