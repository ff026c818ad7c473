// The termination handler in a harness program: SIGTERM ends its job
// children first (SIGKILL to one that traps SIGTERM, after 5000 ms), then
// the program itself through the process-wide terminate handler.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "temp_folder.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;

// Gone, or a zombie that only waits for its new parent to reap it.
bool ProcessEnded(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || line.compare(close, 4, ") Z ") == 0;
}

// The harness, read through a pipe and killed if the test leaves it running.
class Harness {
public:
    explicit Harness(const std::string& folder) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            sigset_t none;
            sigemptyset(&none);
            ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
            ::execl(ZV_EXEC_TERMINATE_HARNESS, ZV_EXEC_TERMINATE_HARNESS, folder.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        m_out = out[0];
    }
    ~Harness() {
        if (m_out >= 0) ::close(m_out);
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t pid() const { return m_pid; }
    // The first line of its output, within the deadline.
    std::string line(std::chrono::milliseconds deadline) {
        std::string text;
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd entry{m_out, POLLIN, 0};
            if (::poll(&entry, 1, 50) <= 0) continue;
            char buffer[256];
            const ssize_t n = ::read(m_out, buffer, sizeof(buffer));
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }
    // Its wait status once it ended within the deadline; -1 otherwise.
    int wait(std::chrono::milliseconds deadline) {
        int status = -1;
        const bool ended = zvtest::WaitUntil(
            [&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, deadline);
        m_reaped = ended;
        return ended ? status : -1;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    bool m_reaped = false;
};

TEST(ExecEngineTerminateTest, SigtermEndsBothChildrenThenTheProcess) {
    zvtest::TempFolder folder("zv-exec-term");
    Harness harness(folder.str());
    ASSERT_GT(harness.pid(), 0);
    std::istringstream pids(harness.line(10s));
    pid_t plain = 0, trapping = 0;
    pids >> plain >> trapping;
    ASSERT_GT(plain, 0);
    ASSERT_GT(trapping, 0);

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(harness.pid(), SIGTERM), 0);
    const int status = harness.wait(20s);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Both were ended after SIGTERM; the one that outlived it only after the
    // SIGTERM wait, by SIGKILL.
    const bool plainEnded = zvtest::WaitUntil([&] { return ProcessEnded(plain); }, 5s);
    const bool trappingEnded = zvtest::WaitUntil([&] { return ProcessEnded(trapping); }, 5s);
    if (!plainEnded) ::kill(plain, SIGKILL);
    if (!trappingEnded) ::kill(trapping, SIGKILL);

    ASSERT_NE(status, -1) << "the harness did not end";
    // terminate_handler flushes the log and aborts.
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    EXPECT_EQ(zvtest::ReadFile(folder.str("plain")), "TERM\n");
    EXPECT_EQ(zvtest::ReadFile(folder.str("trapping")), "TERM\n");
    EXPECT_TRUE(plainEnded);
    EXPECT_TRUE(trappingEnded);
    EXPECT_GE(elapsed, 4900ms);
    EXPECT_LT(elapsed, 15s);
}

}  // namespace
