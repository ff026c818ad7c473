#pragma once
// Runs the agent program hard-linked (or copied) into a fresh folder with its
// own configuration file; collects its output with a deadline and kills its
// process group when the deadline passes. The program runs with a preloaded
// shim that writes its system log entries into the folder and gives its
// performance counters names of the folder's own, which the folder removes
// when it goes.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "temp_folder.h"
#include "wait_until.h"

namespace programtest {

// What the agent prints once it runs in the console.
inline constexpr char kStarted[] = "Agent has started. Hit ENTER to stop.";

inline std::string Config(const std::string& executerKeys) {
    return "<?xml version=\"1.0\"?>\n<configuration><version>2.0</version><executer>"
           "<FipsMode>false</FipsMode>" +
           executerKeys + "</executer></configuration>\n";
}

class AgentFolder {
public:
    explicit AgentFolder(
        const std::string& executerKeys = "<ExecutionMode>provision</ExecutionMode>")
        : m_folder("zv-agent") {
        static std::atomic<int> count{0};
        m_shmPrefix = "zvtest." + std::to_string(::getpid()) + "." + std::to_string(++count) + ".";
        boost::system::error_code ec;
        boost::filesystem::create_hard_link(ZV_AGENT_PROGRAM, Program(), ec);
        if (ec) boost::filesystem::copy_file(ZV_AGENT_PROGRAM, Program());
        zvtest::WriteFile(Program() + ".cfg", Config(executerKeys));
    }
    ~AgentFolder() {
        // The counters outlive the programs that wrote them.
        boost::system::error_code ec;
        for (const auto& entry : boost::filesystem::directory_iterator("/dev/shm", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.compare(0, m_shmPrefix.size(), m_shmPrefix) == 0) {
                boost::filesystem::remove(entry.path(), ec);
            }
        }
    }
    AgentFolder(const AgentFolder&) = delete;
    AgentFolder& operator=(const AgentFolder&) = delete;

    std::string Program() const { return m_folder.str("zviagent"); }
    // What the programs of this folder wrote to the system log, one entry a
    // line: the priority, a blank, the text.
    std::string SystemLog() const { return zvtest::ReadFile(SystemLogPath()); }
    std::string SystemLogPath() const { return m_folder.str("syslog.txt"); }
    const std::string& ShmPrefix() const { return m_shmPrefix; }
    // The shared memory objects of this folder's counters that exist now.
    std::vector<std::string> CounterObjects() const {
        std::vector<std::string> names;
        boost::system::error_code ec;
        for (const auto& entry : boost::filesystem::directory_iterator("/dev/shm", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.compare(0, m_shmPrefix.size(), m_shmPrefix) == 0) names.push_back(name);
        }
        return names;
    }
    std::string Path(const std::string& name) const { return m_folder.str(name); }
    // The text of every log file of the run.
    std::string Log() const {
        std::string text;
        const auto logs = boost::filesystem::path(Path("appdata/Logs"));
        if (!boost::filesystem::is_directory(logs)) return text;
        // In the order they were begun: each file starts with the time of its
        // first line (a file index starts again when logging is set up anew).
        std::vector<std::string> files;
        for (const auto& entry : boost::filesystem::directory_iterator(logs)) {
            files.push_back(zvtest::ReadFile(entry.path().string()));
        }
        std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
            return a.substr(0, 26) < b.substr(0, 26);
        });
        for (const auto& file : files) text += file;
        return text;
    }

private:
    zvtest::TempFolder m_folder;
    std::string m_shmPrefix;
};

// A server to provision against in the folder's configuration (a loopback
// port where nothing listens): a service without a console starts in
// provisioning mode only with one.
inline void AddProvisionTarget(const AgentFolder& folder, int port) {
    const std::string path = folder.Program() + ".cfg";
    std::string config = zvtest::ReadFile(path);
    config.insert(config.rfind("</configuration>"),
                  "<target><host0>127.0.0.1</host0><port0>" + std::to_string(port) +
                      "</port0><protocol0>https</protocol0><priority0>1</priority0></target>");
    zvtest::WriteFile(path, config);
}

// One run of the program. `variables` ("NAME=value" each) replace the
// test's own environment entries of those names; a user id other than 0
// runs the program as that user (and group).
class AgentRun {
public:
    AgentRun(const AgentFolder& folder, const std::vector<std::string>& args,
             const std::vector<std::string>& variables = {}, uid_t user = 0)
        : AgentRun(folder.Program(), folder, args, variables, user) {}
    // Another program of the folder (linked into it), run the same way.
    AgentRun(const std::string& program, const AgentFolder& folder,
             const std::vector<std::string>& args, const std::vector<std::string>& variables = {},
             uid_t user = 0) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
            ::pipe2(err, O_CLOEXEC) != 0) {
            return;
        }
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> pointers;
        for (auto& a : argv) pointers.push_back(&a[0]);
        pointers.push_back(nullptr);
        std::vector<std::string> environment;
        std::string asanOptions = "ASAN_OPTIONS=verify_asan_link_order=0";
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (entry.rfind("zviagent_", 0) == 0 || entry.rfind("LD_PRELOAD=", 0) == 0) continue;
            if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
                asanOptions += ":" + entry.substr(std::strlen("ASAN_OPTIONS="));
                continue;
            }
            const auto replaced = [&entry](const std::string& variable) {
                return entry.compare(0, variable.find('=') + 1, variable, 0,
                                     variable.find('=') + 1) == 0;
            };
            if (std::any_of(variables.begin(), variables.end(), replaced)) continue;
            environment.push_back(entry);
        }
        // A caller's sanitizer options join the runner's (one variable: the
        // program reads the first of two, which would drop the runner's).
        for (const auto& variable : variables) {
            if (variable.rfind("ASAN_OPTIONS=", 0) == 0) {
                asanOptions += ":" + variable.substr(std::strlen("ASAN_OPTIONS="));
            } else {
                environment.push_back(variable);
            }
        }
        environment.push_back(asanOptions);
        environment.push_back(std::string("LD_PRELOAD=") + ZV_PROGRAM_ENV_SHIM);
        environment.push_back("ZV_TEST_SYSLOG=" + folder.SystemLogPath());
        environment.push_back("ZV_TEST_SHM_PREFIX=" + folder.ShmPrefix());
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        sigset_t none;
        sigemptyset(&none);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setpgid(0, 0);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            if (user != 0 &&
                (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)) {
                ::_exit(126);
            }
            ::execve(pointers[0], pointers.data(), envp.data());
            ::_exit(127);
        }
        ::setpgid(m_pid, m_pid);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        m_in = in[1];
        m_out = out[0];
        m_err = err[0];
    }
    ~AgentRun() {
        if (m_pid > 0 && !m_ended) {
            ::kill(-m_pid, SIGKILL);
            Wait(std::chrono::seconds(5));
        }
        for (int fd : {m_in, m_out, m_err}) {
            if (fd >= 0) ::close(fd);
        }
    }
    AgentRun(const AgentRun&) = delete;
    AgentRun& operator=(const AgentRun&) = delete;

    pid_t Pid() const { return m_pid; }
    void Write(const std::string& text) {
        if (::write(m_in, text.data(), text.size()) < 0) return;
    }
    // Ends the program's standard input.
    void CloseInput() {
        if (m_in >= 0) ::close(m_in);
        m_in = -1;
    }
    void Signal(int signal) { ::kill(m_pid, signal); }
    // Reads standard output until it holds the text; false at the deadline.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds deadline) {
        const auto end = std::chrono::steady_clock::now() + zvtest::Scaled(deadline);
        while (m_stdout.find(text) == std::string::npos) {
            if (!Pump(end)) return false;
        }
        return true;
    }
    // Waits for the end of the program; false at the deadline (it is then
    // killed with its group).
    bool Wait(std::chrono::milliseconds deadline) {
        const auto end = std::chrono::steady_clock::now() + zvtest::Scaled(deadline);
        while (Pump(end)) {
        }
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid) {
                m_ended = true;
                m_status = status;
                return true;
            }
            if (std::chrono::steady_clock::now() >= end) {
                ::kill(-m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                m_ended = true;
                m_status = status;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    int ExitCode() const { return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1; }
    const std::string& Stdout() const { return m_stdout; }
    const std::string& Stderr() const { return m_stderr; }

private:
    // Reads what is there; false once both outputs are closed or the
    // deadline passed.
    bool Pump(std::chrono::steady_clock::time_point end) {
        std::vector<pollfd> fds;
        if (m_out >= 0) fds.push_back({m_out, POLLIN, 0});
        if (m_err >= 0) fds.push_back({m_err, POLLIN, 0});
        if (fds.empty()) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) return true;
        for (const auto& p : fds) {
            if (!(p.revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            const ssize_t n = ::read(p.fd, buffer, sizeof(buffer));
            std::string& target = p.fd == m_out ? m_stdout : m_stderr;
            int& fd = p.fd == m_out ? m_out : m_err;
            if (n > 0) {
                target.append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fd);
                fd = -1;
            }
        }
        return true;
    }

    pid_t m_pid = -1;
    int m_in = -1, m_out = -1, m_err = -1;
    bool m_ended = false;
    int m_status = -1;
    std::string m_stdout, m_stderr;
};

}  // namespace programtest
