#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "jobengine/exec/JobTimeoutMonitor.h"
#include "log_capture.h"
#include "netsys/ProcessCreation.h"
#include "netsys/ProcessRegistry.h"
#include "wait_until.h"

namespace {

using JobEngine::JobTimeoutMonitor;
using ywnetsys::ExecProcInfo_ptr_t;
using namespace std::chrono_literals;

constexpr DWORD kEndWaitMs = 5000;

// A started child with its pidfd; ended whatever the test's outcome.
struct MonitoredChild {
    ExecProcInfo_ptr_t info;
    ywCore::UniqueFd pidfd;

    MonitoredChild(const std::string& program, const std::vector<std::string>& args)
        : info(ywnetsys::Create_Process(program, args, nullptr, nullptr, false)),
          pidfd(static_cast<int>(::syscall(SYS_pidfd_open, info->GetPid(), 0))) {}
    ~MonitoredChild() { info->KillWaitTotal(2000); }
    pid_t pid() const { return info->GetPid(); }
    std::int64_t exit_code() {
        EXPECT_EQ(info->WaitForExit(kEndWaitMs), 0u) << "child " << pid() << " still runs";
        return info->GetExitCode().second;
    }
};

std::vector<std::string> SignalLines() {
    std::vector<std::string> lines;
    for (const auto& line : zvtest::LinesContaining("exceeded alotted time")) {
        lines.push_back(line.text);
    }
    return lines;
}

std::string SignalLine(pid_t pid, int signal) {
    return "PID[" + std::to_string(pid) + "]: exceeded alotted time, sending signal " +
           std::to_string(signal);
}

class JobTimeoutMonitorTest : public ::testing::Test {
protected:
    void SetUp() override { zvtest::StartLogCapture(); }
    void TearDown() override { ywnetsys::ProcessRegistry::destroy(); }
    static JobTimeoutMonitor::TimePoint_t Now() { return std::chrono::steady_clock::now(); }
};

TEST_F(JobTimeoutMonitorTest, OverrunningChildEndsBySigterm) {
    MonitoredChild child("sleep", {"100"});
    ASSERT_TRUE(child.pidfd);
    JobTimeoutMonitor monitor(1s);
    monitor.insert(Now() + 1s, child.pid(), std::move(child.pidfd));
    EXPECT_EQ(child.exit_code(), -15);
    EXPECT_EQ(SignalLines(), std::vector<std::string>{SignalLine(child.pid(), 15)});
}

TEST_F(JobTimeoutMonitorTest, ChildIgnoringSigtermIsKilledAfterTheGrace) {
    // The ignored SIGTERM survives the exec, so the sleeping program is the
    // one that ignores it.
    MonitoredChild child("sh", {"-c", "trap '' TERM; exec sleep 100"});
    ASSERT_TRUE(child.pidfd);
    JobTimeoutMonitor monitor(1s);
    monitor.insert(Now() + 500ms, child.pid(), std::move(child.pidfd));
    EXPECT_EQ(child.exit_code(), -9);
    EXPECT_EQ(SignalLines(),
              (std::vector<std::string>{SignalLine(child.pid(), 15), SignalLine(child.pid(), 9)}));
}

TEST_F(JobTimeoutMonitorTest, EqualDeadlinesAreSignalledInInsertionOrder) {
    MonitoredChild first("sleep", {"100"});
    MonitoredChild second("sleep", {"100"});
    // The later child goes in first, so that the order seen is not the
    // order of the process ids.
    JobTimeoutMonitor monitor(1s);
    const auto deadline = Now() + 300ms;
    monitor.insert(deadline, second.pid(), std::move(second.pidfd));
    monitor.insert(deadline, first.pid(), std::move(first.pidfd));
    EXPECT_EQ(second.exit_code(), -15);
    EXPECT_EQ(first.exit_code(), -15);
    EXPECT_EQ(SignalLines(), (std::vector<std::string>{SignalLine(second.pid(), 15),
                                                       SignalLine(first.pid(), 15)}));
}

TEST_F(JobTimeoutMonitorTest, ReplacedOrRemovedDeadlineSendsNothing) {
    MonitoredChild replaced("sleep", {"100"});
    MonitoredChild removed("sleep", {"100"});
    JobTimeoutMonitor monitor(1s);
    monitor.insert(Now() + 200ms, replaced.pid(), ywCore::UniqueFd(::dup(replaced.pidfd.get())));
    monitor.insert(Now() + 1h, replaced.pid(), std::move(replaced.pidfd));
    monitor.insert(Now() + 200ms, removed.pid(), std::move(removed.pidfd));
    monitor.remove(removed.pid());
    // Well past the dropped deadlines and the grace after them.
    EXPECT_EQ(replaced.info->WaitForExit(1500), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(removed.info->WaitForExit(0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(SignalLines().empty());
}

// A late insert (a cancel racing the child's end) names the pid of a child
// that is gone, a pid that may already be another child's: that child's
// deadline stays, and the ended one gets no signal.
TEST_F(JobTimeoutMonitorTest, InsertForAnEndedChildLeavesTheDeadlineHeldForItsPid) {
    MonitoredChild ended("sleep", {"0"});
    ASSERT_TRUE(ended.pidfd);
    ASSERT_EQ(ended.exit_code(), 0);
    MonitoredChild running("sleep", {"100"});
    ASSERT_TRUE(running.pidfd);
    JobTimeoutMonitor monitor(1s);
    monitor.insert(Now() + 300ms, running.pid(), std::move(running.pidfd));
    // As if the running child had been given the ended one's pid.
    monitor.insert(Now(), running.pid(), std::move(ended.pidfd));
    EXPECT_EQ(running.exit_code(), -15) << "the running child's deadline was erased";
    EXPECT_EQ(SignalLines(), std::vector<std::string>{SignalLine(running.pid(), 15)});
    EXPECT_TRUE(zvtest::AnyLogContains("PID[" + std::to_string(running.pid()) +
                                       "]: already ended, no deadline set"));
}

}  // namespace
