#pragma once
// Runs a program from the PATH with a fixed argument vector (no shell) and
// collects its standard output, for tests that inspect what the engine
// wrote with the system's own tools (sqlite3, openssl). Standard input is
// /dev/null; standard error is kept apart. A run that passes its deadline is
// killed and reaped. The program runs under a small shell that passes its
// arguments through untouched ("$@") and writes its exit status to a pipe
// of its own: once a test of this program has started the process
// registry, the registry reaps every child of the process, so the status
// cannot come from waitpid.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace jobengine_test {

struct ProgramOutput {
    bool started = false;
    bool timedOut = false;
    int exitCode = -1;  // -1 unless the program exited
    std::string out;
    std::string err;
};

inline ProgramOutput RunProgram(const std::vector<std::string>& arguments,
                                std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    ProgramOutput result;
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return result;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return result;
    }
    int statusPipe[2];
    if (::pipe2(statusPipe, O_CLOEXEC) != 0) {
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) ::close(fd);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_adddup2(&actions, statusPipe[1], 3);
    std::vector<std::string> copies{"/bin/sh", "-c", "\"$@\" 3>&-; echo $? >&3", "sh"};
    copies.insert(copies.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : copies) argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    // A group of its own, so that a run past its deadline ends with the
    // program the shell started.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ::close(statusPipe[1]);
    if (rc != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        ::close(statusPipe[0]);
        return result;
    }
    result.started = true;
    const auto end = std::chrono::steady_clock::now() + deadline;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof(buffer));
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    if (result.timedOut) ::kill(-pid, SIGKILL);
    // The shell's line once it ended (an empty read when it was killed).
    std::string status;
    char buffer[32];
    for (;;) {
        const ssize_t got = ::read(statusPipe[0], buffer, sizeof(buffer));
        if (got > 0) {
            status.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(statusPipe[0]);
    // Reaped here unless the registry's monitor took it first.
    pid_t waited = 0;
    do {
        waited = ::waitpid(pid, nullptr, 0);
    } while (waited < 0 && errno == EINTR);
    // The shell gives 127 for a program it cannot find; not started, as
    // posix_spawnp told before.
    if (!status.empty()) result.exitCode = std::stoi(status);
    if (result.exitCode == 127) {
        result.started = false;
        result.exitCode = -1;
    }
    return result;
}

}  // namespace jobengine_test
