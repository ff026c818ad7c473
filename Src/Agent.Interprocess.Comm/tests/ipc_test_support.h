#pragma once
// Support of the IPC tests: names that are unique per test process, the
// helper process with its pipes, and the state of a named object.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "Agent.Interprocess.Comm/IpcNames.h"
#include "Agent.Interprocess.Comm/PerformanceCountersHelper.h"
#include "log_capture.h"

namespace ipctest {

// Unique per test process, so parallel test runs never share an object.
inline std::string Unique(const std::string& what) {
    return "zvtest." + what + "." + std::to_string(::getpid());
}

// The application-data folder of this test process, and of the helper
// processes it starts (they inherit it, as plug-ins inherit the agent's): a
// fresh temporary folder, set before anything asks for it, removed at exit.
// Short, so that the socket paths of most tests fit a socket address as
// they are; the tests of deeper folders make their own below it.
class TestAppData {
public:
    TestAppData() {
        char pattern[] = "/tmp/zv-ipc-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) {
            m_path = pattern;
            ::setenv("zviagent_appdata", pattern, 1);
        }
    }
    ~TestAppData() {
        boost::system::error_code ec;
        if (!m_path.empty()) boost::filesystem::remove_all(m_path, ec);
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};
inline TestAppData g_appData;

inline std::string SocketFolder() {
    return g_appData.Path() + "/ipc";
}

// What the IPC tests of this process left: entries of the socket folder,
// and shared-memory objects named after this process.
inline std::vector<std::string> LeftOvers() {
    std::vector<std::string> left;
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it(SocketFolder(), ec), end; !ec && it != end;
         it.increment(ec)) {
        left.push_back(it->path().string());
    }
    const std::string mine = "." + std::to_string(::getpid());
    for (boost::filesystem::directory_iterator it("/dev/shm", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find("zvtest.") != std::string::npos && name.find(mine) != std::string::npos) {
            left.push_back(it->path().string());
        }
    }
    return left;
}

// stat of the named shared-memory object; false when it does not exist.
inline bool StatShm(const std::string& name, struct stat& st) {
    const int fd = ::shm_open(("/" + name).c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::fstat(fd, &st) == 0;
    ::close(fd);
    return ok;
}

inline bool ShmExists(const std::string& name) {
    struct stat st {};
    return StatShm(name, st);
}

// Makes the object open to others, as a foreign or careless creator would.
inline void OpenUp(const std::string& name) {
    const int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << name;
    EXPECT_EQ(0, ::fchmod(fd, 0666));
    ::close(fd);
}

// The helper program, with its standard input and output on pipes. Closing
// its input asks a serving helper to end. A set-up step runs in the child
// before the helper starts (system calls only: the child of a threaded
// process); when it returns an exit status other than 0 the child ends
// with it. `variables` ("NAME=value" each) replace this process's
// environment entries of those names.
class Peer {
public:
    explicit Peer(const std::vector<std::string>& args, std::function<int()> setUp = {},
                  const std::vector<std::string>& variables = {}) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2 failed";
            return;
        }
        std::vector<std::string> argv = {ZV_IPC_TEST_PEER};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(&a[0]);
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
    ~Peer() {
        CloseInput();
        if (m_pid > 0 && Wait(std::chrono::seconds(10)) < 0) {
            ::kill(m_pid, SIGKILL);
            Wait(std::chrono::seconds(10));
        }
        if (m_out >= 0) ::close(m_out);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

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

// Counter tests: segment and catalog mutex names of this test process, all
// removed at the end, and every log line captured.
class CounterTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        zvtest::FreshLogCaptureTest::SetUp();
        zvIPC::SetPerfMonName(Unique("PerfMon"));
        zvIPC::SetPerfMonCatalogMutexName(Unique("Catalog"));
    }
    void TearDown() override {
        zvIPC::PerformanceCountersHelper::DeleteCounters();
        for (const auto& category : m_categories) ::shm_unlink(("/" + Segment(category)).c_str());
        zvtest::FreshLogCaptureTest::TearDown();
    }
    // A category of this test; removed at the end.
    std::string Category(const std::string& name) {
        m_categories.push_back("Zorvik: " + name);
        return m_categories.back();
    }
    static std::string Segment(const std::string& category) {
        return zvIPC::PerfMonName() + "." + category;
    }
    static std::vector<std::string> PeerNames() {
        return {zvIPC::PerfMonName(), zvIPC::PerfMonCatalogMutexName()};
    }

private:
    std::vector<std::string> m_categories;
};

}  // namespace ipctest
