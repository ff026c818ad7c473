#pragma once
// Runs a piece of a test in a forked child of the test process, for steps
// that change what cannot be changed back (user ids, limits, the process
// turning into a daemon). The child reports through a pipe: an empty text
// means every check passed, otherwise the text names what failed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <string>

namespace fork_harness {

// Threads of the calling process.
inline int ThreadCount() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(dir);
    }
    return count;
}

struct Outcome {
    pid_t pid = -1;   // the child that ran the step
    int status = -1;  // its wait status
    std::string report;
};

inline void WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// The step runs in a child of a single-threaded test process (a forked copy
// of a process with other threads could meet their locks held). Whatever the
// step's own children write to the inherited report pipe is part of the
// report; the report ends once every holder of the pipe has gone.
inline Outcome RunInChild(const std::function<std::string()>& step) {
    Outcome outcome;
    if (ThreadCount() != 1) {
        outcome.report = "the harness needs a single-threaded process";
        return outcome;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        outcome.report = "pipe2 failed";
        return outcome;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        outcome.report = "fork failed";
        return outcome;
    }
    if (pid == 0) {
        ::close(fds[0]);
        std::string report;
        try {
            report = step();
        } catch (const std::exception& e) {
            report = std::string("exception: ") + e.what();
        } catch (...) {
            report = "unknown exception";
        }
        WriteAll(fds[1], report);
        ::_exit(0);
    }
    ::close(fds[1]);
    outcome.pid = pid;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
        if (n > 0) {
            outcome.report.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(fds[0]);
    while (::waitpid(pid, &outcome.status, 0) < 0 && errno == EINTR) {
    }
    return outcome;
}

// Forked children that wait until the gate opens, then end with their codes.
// The children only read and end, which is safe also in a process with other
// threads.
class Gate {
public:
    Gate() {
        if (::pipe2(m_fds, O_CLOEXEC) != 0) m_fds[0] = m_fds[1] = -1;
    }
    ~Gate() {
        Open();
        if (m_fds[0] >= 0) ::close(m_fds[0]);
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    pid_t Fork(int code) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(m_fds[1]);
            char c;
            while (::read(m_fds[0], &c, 1) > 0) {
            }
            ::_exit(code);
        }
        return pid;
    }
    void Open() {
        if (m_fds[1] >= 0) ::close(m_fds[1]);
        m_fds[1] = -1;
    }

private:
    int m_fds[2];
};

// Collects check failures of a step: Check(cond, "what") adds a line when the
// condition does not hold.
class Checks {
public:
    void Check(bool condition, const std::string& what) {
        if (!condition) m_failures += what + "\n";
    }
    const std::string& Failures() const { return m_failures; }

private:
    std::string m_failures;
};

}  // namespace fork_harness
