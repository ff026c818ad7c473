// The guard of the job groups in a helper program that plays the engine:
// killed with SIGKILL, its listed job group is ended (SIGTERM, and SIGKILL
// after the grace for what ignores SIGTERM), an unlisted one is left alone,
// and the guard ends itself; a guard that was killed or stopped taking
// messages before the engine ended has been replaced by one that does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "process_group.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;

// Running and not a zombie.
bool Live(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The helper, its standard output read through a pipe.
class Owner {
public:
    Owner(const char* mode, const char* graceMs) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            sigset_t none;
            sigemptyset(&none);
            ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
            ::execl(ZV_JOB_GROUP_GUARD_HELPER, ZV_JOB_GROUP_GUARD_HELPER, mode, graceMs,
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        m_out = out[0];
    }
    ~Owner() {
        if (m_pid > 0) ::kill(m_pid, SIGKILL);
        if (m_out >= 0) ::close(m_out);
    }
    // The guard's pid and the job's group, once printed.
    bool ReadPids(pid_t& guard, pid_t& group) {
        std::string line;
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd entry{m_out, POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0) continue;
            char buffer[64];
            const ssize_t n = ::read(m_out, buffer, sizeof buffer);
            if (n <= 0) return false;
            line.append(buffer, static_cast<std::size_t>(n));
        }
        std::istringstream fields(line);
        return static_cast<bool>(fields >> guard >> group);
    }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
};

TEST(JobGroupGuard, AnOwnerKilledTakesItsListedJobGroupWithIt) {
    struct Case {
        const char* mode;
        const char* graceMs;
        bool ended;
    } cases[] = {
        {"listed", "5000", true},
        // SIGTERM is ignored: SIGKILL after the grace.
        {"deaf", "300", true},
        // A group the engine no longer lists (its job ended) stays.
        {"unlisted", "300", false},
        // A guard that was killed is replaced when the next job is listed,
        // or at a check, and the new one guards the groups still listed.
        {"killed", "300", true},
        {"checked", "300", true},
        // A guard that takes no messages is replaced, not sent past.
        {"stalled", "300", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Owner owner(c.mode, c.graceMs);
        pid_t guard = 0;
        pid_t group = 0;
        ASSERT_TRUE(owner.ReadPids(guard, group));
        ASSERT_TRUE(zvtest::WaitUntil([&] { return zvtest::GroupMembers(group).size() == 3; }));
        ASSERT_TRUE(Live(guard));

        ASSERT_EQ(::kill(owner.pid(), SIGKILL), 0);
        EXPECT_TRUE(zvtest::WaitUntil([&] { return !Live(guard); }, 5s));
        if (c.ended) {
            EXPECT_TRUE(zvtest::GroupMembers(group).empty());
        } else {
            EXPECT_EQ(zvtest::GroupMembers(group).size(), 3u);
        }
        // Nothing of the case is left behind, whatever it found.
        ::kill(-group, SIGKILL);
    }
}

}  // namespace
