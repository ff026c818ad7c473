#pragma once
// A second program of a test, driven line by line over its standard input
// and output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zvtest {

// A program of the tests (argv[0] is its path), with its standard input and
// output on pipes. Closing its input asks a serving helper to end. A set-up
// step runs in the child before the program starts (system calls only: the
// child of a threaded process); when it returns an exit status other than 0
// the child ends with it. `variables` ("NAME=value" each) replace this
// process's environment entries of those names.
class LinePeer {
public:
    explicit LinePeer(const std::vector<std::string>& argv, std::function<int()> setUp = {},
                      const std::vector<std::string>& variables = {}) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2 failed";
            return;
        }
        std::vector<std::string> args = argv;
        std::vector<char*> cargv;
        for (auto& a : args) cargv.push_back(&a[0]);
        cargv.push_back(nullptr);
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const auto equals = entry.find('=');
            const auto sameName = [&](const std::string& v) {
                return equals != std::string::npos &&
                       v.compare(0, equals + 1, entry, 0, equals + 1) == 0;
            };
            if (std::none_of(variables.begin(), variables.end(), sameName)) {
                environment.push_back(entry);
            }
        }
        environment.insert(environment.end(), variables.begin(), variables.end());
        std::vector<char*> cenv;
        for (auto& e : environment) cenv.push_back(&e[0]);
        cenv.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            if (setUp) {
                if (const int status = setUp()) ::_exit(status);
            }
            ::execve(cargv[0], cargv.data(), cenv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~LinePeer() {
        CloseInput();
        if (m_pid > 0 && Wait(std::chrono::seconds(10)) < 0) {
            ::kill(m_pid, SIGKILL);
            Wait(std::chrono::seconds(10));
        }
        if (m_out >= 0) ::close(m_out);
    }
    LinePeer(const LinePeer&) = delete;
    LinePeer& operator=(const LinePeer&) = delete;

    // The next line the helper writes; empty when it ends or the time runs out.
    std::string ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::string line;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            pollfd p = {m_out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char c;
            if (::read(m_out, &c, 1) != 1) return "";
            if (c == '\n') return line;
            line += c;
        }
    }
    // Kills the helper at once and reaps it.
    void Kill() {
        if (m_pid > 0) ::kill(m_pid, SIGKILL);
        Wait(std::chrono::seconds(30));
    }
    // Writes one line to the program's input.
    bool WriteLine(const std::string& line) {
        const std::string text = line + "\n";
        return m_in >= 0 &&
               ::write(m_in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    void CloseInput() {
        if (m_in >= 0) ::close(m_in);
        m_in = -1;
    }
    // The exit status, or -1 when the helper still runs at the limit.
    int Wait(std::chrono::milliseconds limit) {
        if (m_pid <= 0) return m_status;
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_pid = -1;
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return m_status;
            }
            if (std::chrono::steady_clock::now() >= end) return -1;
            ::usleep(2000);
        }
    }

private:
    pid_t m_pid = -1;
    int m_status = -1;
    int m_in = -1;
    int m_out = -1;
};

}  // namespace zvtest
