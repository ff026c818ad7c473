// The machine restart: elevation, then flush, sync and the kernel request
// through the machine-control table, whose functions record here.
#include <gtest/gtest.h>
#include <sys/reboot.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "core/logging/logger.h"
#include "core/process/MachineControl.h"
#include "core/threading/ResetEvents.h"
#include "fork_harness.h"
#include "log_capture.h"
#include "netsys/machine_utility.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace {

using zvtest::LinesContaining;
using zvtest::ReadFile;
using zvtest::TempFolder;
using zvtest::WaitUntil;

std::mutex g_lock;
std::vector<std::string> g_calls;
std::string g_logFile;
ywCore::manualresetevent g_rebootCalled;

std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_calls;
}

void RecordingSync() {
    // The log must have reached its file before the file systems are flushed.
    const bool flushed =
        ReadFile(g_logFile).find("initiating machine reboot with elevated privileges") !=
        std::string::npos;
    std::lock_guard<std::mutex> lock(g_lock);
    g_calls.push_back(flushed ? "sync after flush" : "sync before flush");
}

int RecordingReboot(int command) {
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_calls.push_back("reboot " + std::to_string(command));
    }
    g_rebootCalled.set();
    errno = EPERM;
    return -1;
}

class RebootTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_previous = ywCore::SetMachineControl({&RecordingSync, &RecordingReboot});
        auto* log = ywCore::logger::instance();
        log->initialize(ywCore::logger::option_file, ywCore::logger::verbose, 1, 10,
                        m_folder.str("reboot").c_str());
        log->set_log_callback(&zvtest::LogSink, false);
        zvtest::ClearLog();
        std::lock_guard<std::mutex> lock(g_lock);
        g_logFile = log->get_current_logfile();
        g_calls.clear();
        g_rebootCalled.reset();
    }
    void TearDown() override { ywCore::SetMachineControl(m_previous); }

    TempFolder m_folder;
    ywCore::MachineControlTable m_previous{};
};

TEST_F(RebootTest, FlushSyncThenRestartOrPowerOff) {
    if (::geteuid() != 0) GTEST_SKIP() << "the request needs a test run as root";
    const struct {
        BOOL restart;
        DWORD wait;
        int command;
    } cases[] = {
        {true, 0, RB_AUTOBOOT}, {false, 0, RB_POWER_OFF}, {true, DWORD_ALL_BITS, RB_AUTOBOOT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_calls.clear();
        }
        zvtest::ClearLog();
        g_rebootCalled.reset();

        EXPECT_EQ(ywnetsys::ShutdownLocalComputer("ignored", c.restart, c.wait, 7), 0);
        ASSERT_EQ(ywCore::WaitForSingleEvent(g_rebootCalled.GetHandle(), 5000), 0u);
        EXPECT_EQ(Calls(), (std::vector<std::string>{"sync after flush",
                                                     "reboot " + std::to_string(c.command)}));
        // A request that returns is not silent.
        EXPECT_TRUE(WaitUntil([] { return !LinesContaining("reboot failed, code [1]").empty(); }));
    }
}

TEST_F(RebootTest, ProcessThatCannotBecomeRootStartsNothing) {
    const auto outcome = fork_harness::RunInChild([] {
        fork_harness::Checks checks;
        if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) {
            return std::string("setresuid failed");
        }
        const int threadsBefore = fork_harness::ThreadCount();
        checks.Check(ywnetsys::ShutdownLocalComputer("", true, 0, 0) != 0,
                     "a failed elevation is a failure");
        checks.Check(fork_harness::ThreadCount() == threadsBefore, "no shut-down thread");
        checks.Check(Calls().empty(), "no sync or reboot");
        checks.Check(!LinesContaining("failed to elevate privileges").empty(), "error line");
        return checks.Failures();
    });
    EXPECT_EQ(outcome.report, "");
}

}  // namespace
