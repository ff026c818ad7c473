#pragma once
// Runs a piece of a test in a forked child of the test process, for steps
// that change what cannot be changed back (user ids, limits, the process
// turning into a daemon). The child reports through a pipe: an empty text
// means every check passed, otherwise the text names what failed.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
    bool timedOut = false;  // the deadline passed and the step's group was killed
    rusage usage{};         // the resources the step's process used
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

namespace detail {

// Reads the report until every holder of the pipe has gone or, with a
// deadline, until the deadline passes; false when it passed.
inline bool ReadReport(int fd, std::string& report, const std::chrono::milliseconds* deadline) {
    const auto end = std::chrono::steady_clock::now() +
                     (deadline ? *deadline : std::chrono::milliseconds::zero());
    char buffer[4096];
    for (;;) {
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd waiting = {fd, POLLIN, 0};
            const int ready =
                ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
            if (ready < 0 && errno != EINTR) return false;
            if (ready <= 0) continue;
        }
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n > 0) {
            report.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return true;
        }
    }
}

inline Outcome Run(const std::function<std::string()>& step,
                   const std::chrono::milliseconds* deadline) {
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
        // A group of its own, so that a step past its deadline is ended
        // together with everything it started.
        if (deadline) ::setpgid(0, 0);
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
    if (deadline) ::setpgid(pid, pid);  // either side may come first
    ::close(fds[1]);
    outcome.pid = pid;
    if (!ReadReport(fds[0], outcome.report, deadline)) {
        ::kill(-pid, SIGKILL);
        outcome.timedOut = true;
    }
    ::close(fds[0]);
    while (::wait4(pid, &outcome.status, 0, &outcome.usage) < 0 && errno == EINTR) {
    }
    return outcome;
}

}  // namespace detail

// The step runs in a child of a single-threaded test process (a forked copy
// of a process with other threads could meet their locks held). Whatever the
// step's own children write to the inherited report pipe is part of the
// report; the report ends once every holder of the pipe has gone.
inline Outcome RunInChild(const std::function<std::string()>& step) {
    return detail::Run(step, nullptr);
}

// The same for a step that could hang: when the report has not ended by the
// deadline, the step's process and every process it started are killed and
// the outcome says so, with what was reported until then.
inline Outcome RunInChildWithin(std::chrono::milliseconds deadline,
                                const std::function<std::string()>& step) {
    return detail::Run(step, &deadline);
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
