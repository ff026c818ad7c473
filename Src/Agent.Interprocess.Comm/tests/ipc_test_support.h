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

#include <chrono>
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
// its input asks a serving helper to end.
class Peer {
public:
    explicit Peer(const std::vector<std::string>& args) {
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
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execv(cargv[0], cargv.data());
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
