#pragma once
// The loopback test hub as a second program beside the agent under test:
// started with its options, answering its line commands, and every event
// line it prints kept so that tests can wait for lines and look back at
// them. Killed with its process group when the object goes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "wait_until.h"

namespace programtest {

class HubProcess {
public:
    explicit HubProcess(const std::vector<std::string>& options) : m_options(options) {
        Launch(options);
    }
    ~HubProcess() {
        Kill();
        CloseLines();
    }
    HubProcess(const HubProcess&) = delete;
    HubProcess& operator=(const HubProcess&) = delete;

    // After Kill: the hub comes up again with its options on the port it
    // had, as a server that was away does; its earlier lines stay. False
    // when it did not come up there.
    bool Restart() {
        Kill();
        CloseLines();
        const int port = m_port;
        m_port = 0;
        std::vector<std::string> options = m_options;
        options.insert(options.end(), {"--port", std::to_string(port)});
        Launch(options);
        return port != 0 && m_port == port;
    }

    // 0 when the hub did not come up.
    int Port() const { return m_port; }
    void Send(const std::string& command) {
        const std::string line = command + "\n";
        if (::write(m_in, line.data(), line.size()) < 0) return;
    }
    // Ends the hub at once, as a crashing server would go.
    void Kill() {
        if (m_pid <= 0) return;
        ::kill(-m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    // The first line from index `from` on that holds the text; empty at the
    // deadline. `from` moves past it.
    std::string WaitForLine(const std::string& text, std::chrono::milliseconds deadline,
                            std::size_t* from = nullptr) {
        std::size_t start = from != nullptr ? *from : 0;
        const std::string line =
            WaitFor([&](const std::string& l) { return l.find(text) != std::string::npos; },
                    deadline, start);
        if (from != nullptr) *from = start;
        return line;
    }
    std::string WaitFor(const std::function<bool(const std::string&)>& match,
                        std::chrono::milliseconds deadline, std::size_t& from) {
        const auto end = std::chrono::steady_clock::now() + zvtest::Scaled(deadline);
        for (;;) {
            for (; from < m_lines.size(); ++from) {
                if (match(m_lines[from])) return m_lines[from++];
            }
            if (!Pump(end)) return std::string();
        }
    }
    // Reads what arrives until the deadline.
    void Drain(std::chrono::milliseconds deadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (Pump(end)) {
        }
    }
    const std::vector<std::string>& Lines() const { return m_lines; }
    std::vector<std::string> LinesStarting(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const auto& l : m_lines) {
            if (l.rfind(prefix, 0) == 0) found.push_back(l);
        }
        return found;
    }

private:
    void Launch(const std::vector<std::string>& options) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv = {ZV_TESTHUB_PROGRAM};
        argv.insert(argv.end(), options.begin(), options.end());
        std::vector<char*> pointers;
        for (auto& a : argv) pointers.push_back(&a[0]);
        pointers.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setpgid(0, 0);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execv(pointers[0], pointers.data());
            ::_exit(127);
        }
        ::setpgid(m_pid, m_pid);
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
        std::size_t from = m_lines.size();
        const std::string ready = WaitForLine("ready ", std::chrono::seconds(10), &from);
        if (!ready.empty()) m_port = std::stoi(ready.substr(std::strlen("ready ")));
    }
    void CloseLines() {
        if (m_in >= 0) ::close(m_in);
        if (m_out >= 0) ::close(m_out);
        m_in = m_out = -1;
        m_buffer.clear();
    }
    // Reads one chunk; false at the deadline or the end of the output.
    bool Pump(std::chrono::steady_clock::time_point end) {
        if (m_out < 0) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd fd{m_out, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return true;
        char chunk[8192];
        const ssize_t n = ::read(m_out, chunk, sizeof(chunk));
        if (n <= 0) {
            ::close(m_out);
            m_out = -1;
            return false;
        }
        m_buffer.append(chunk, static_cast<std::size_t>(n));
        for (auto at = m_buffer.find('\n'); at != std::string::npos; at = m_buffer.find('\n')) {
            m_lines.push_back(m_buffer.substr(0, at));
            m_buffer.erase(0, at + 1);
        }
        return true;
    }

    std::vector<std::string> m_options;
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    int m_port = 0;
    std::string m_buffer;
    std::vector<std::string> m_lines;
};

}  // namespace programtest
