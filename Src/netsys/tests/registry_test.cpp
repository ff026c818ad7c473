// Child records and the process registry: exit codes reach their records,
// the monitor reaps every child, records are signalled and waited for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/threading/ResetEvents.h"
#include "fork_harness.h"
#include "log_capture.h"
#include "netsys/ProcessCreation.h"
#include "netsys/ProcessRegistry.h"
#include "netsys_test_support.h"
#include "wait_until.h"

namespace {

using fork_harness::Gate;
using ywnetsys::ExecProcInfo;
using ywnetsys::ExecProcInfo_ptr_t;
using ywnetsys::ProcessRegistry;
using zvtest::LinesContaining;
using zvtest::WaitUntil;

constexpr DWORD kRegistryEndWaitMs = 5000;

// Records what the registry tells it.
class RecordingCallback : public ExecProcInfo::ChildProcessCallback {
public:
    void on_process_terminated(zv::pid_t pid, ExecProcInfo_ptr_t info) override {
        // The end is stored before the callback hears of it.
        endRecorded = info && info->GetPid() == pid && info->WaitForExit(0) == 0;
        ++terminated;
        told.set();
    }
    void before_fork() override {}
    void after_fork(zv::pid_t) override {}

    std::atomic<int> terminated{0};
    std::atomic<bool> endRecorded{false};
    ywCore::manualresetevent told;
};

class RegistryTest : public netsys_test::RegistryTestBase {};

TEST_F(RegistryTest, ExitStatusAndDeathBySignalReachTheRecord) {
    const auto exited = ywnetsys::CreateShellProcess("exit 3", nullptr, nullptr, false);
    ASSERT_EQ(exited->WaitForExit(kRegistryEndWaitMs), 0u);
    EXPECT_EQ(exited->GetExitCode(), ExecProcInfo::exit_code_t(2, 3));

    const auto killed =
        ywnetsys::Create_Process("sleep", std::vector<std::string>{"10"}, nullptr, nullptr, false);
    EXPECT_EQ(killed->WaitForExit(0), WAIT_TIMEOUT);
    EXPECT_EQ(killed->GetExitCode(), ExecProcInfo::exit_code_t(1, -1));
    EXPECT_EQ(LinesContaining("waitpid [" + std::to_string(killed->GetPid()) +
                              "] returned [0], "
                              "no change in status")
                  .size(),
              1u);

    EXPECT_TRUE(killed->SendSignal(SIGKILL));
    ASSERT_EQ(killed->WaitForExit(kRegistryEndWaitMs), 0u);
    EXPECT_EQ(killed->GetExitCode(), ExecProcInfo::exit_code_t(2, -9));
    EXPECT_TRUE(WaitUntil([&] { return Registry().process_count() == 0; }));
}

TEST_F(RegistryTest, EndedChildIsNotSignalledAgain) {
    const auto record = ywnetsys::CreateShellProcess("exit 0", nullptr, nullptr, false);
    ASSERT_EQ(record->WaitForExit(kRegistryEndWaitMs), 0u);
    zvtest::ClearLog();

    EXPECT_TRUE(record->Kill(SIGTERM));
    EXPECT_TRUE(record->KillWait(10, 10));
    EXPECT_EQ(
        LinesContaining("process [" + std::to_string(record->GetPid()) + "] exited with code [0]")
            .size(),
        2u);
    EXPECT_TRUE(LinesContaining("was signaled with").empty());

    // The pid is gone once reaped: a direct signal fails and says why.
    EXPECT_TRUE(WaitUntil([&] { return Registry().process_count() == 0; }));
    EXPECT_FALSE(record->SendSignal(SIGTERM));
    EXPECT_EQ(LinesContaining("failed to signal process [" + std::to_string(record->GetPid()) +
                              "] with [15]. Error [3]")
                  .size(),
              1u);
}

TEST_F(RegistryTest, KillWaitTotalOfZeroSendsSigtermThenSigkill) {
    const auto record =
        ywnetsys::Create_Process("sleep", std::vector<std::string>{"10"}, nullptr, nullptr, false);
    EXPECT_TRUE(record->KillWaitTotal(0));
    EXPECT_EQ(LinesContaining("close wait [0] ms, exit wait [0] ms").size(), 1u);
    EXPECT_EQ(LinesContaining("] was signaled with [15]").size(), 1u);
    ASSERT_EQ(record->WaitForExit(kRegistryEndWaitMs), 0u);
    const auto code = record->GetExitCode();
    EXPECT_EQ(code.first, 2);
    EXPECT_TRUE(code.second == -15 || code.second == -9) << code.second;
}

// The half of a finite total is a finite wait: a total of 0x1FFFFFFFE must
// not wait for SIGTERM's effect without limit.
TEST_F(RegistryTest, KillWaitTotalHalvesIntoFiniteWaits) {
    const auto record =
        ywnetsys::Create_Process("sleep", std::vector<std::string>{"10"}, nullptr, nullptr, false);
    EXPECT_TRUE(record->KillWaitTotal(0x1FFFFFFFEUL));
    EXPECT_EQ(LinesContaining("close wait [4294967294] ms, exit wait [4294967294] ms").size(), 1u);
    ASSERT_EQ(record->WaitForExit(kRegistryEndWaitMs), 0u);
}

TEST_F(RegistryTest, ChildrenEndingTogetherAreAllReaped) {
    Gate gate;
    auto first = std::make_shared<RecordingCallback>();
    auto second = std::make_shared<RecordingCallback>();
    const auto a = Registry().register_process("gate-a", [&] { return gate.Fork(4); });
    a->SetCallback(first);
    const auto b = Registry().register_process("gate-b", [&] { return gate.Fork(5); });
    b->SetCallback(second);
    EXPECT_EQ(Registry().process_count(), 2u);

    gate.Open();
    ASSERT_EQ(a->WaitForExit(kRegistryEndWaitMs), 0u);
    ASSERT_EQ(b->WaitForExit(kRegistryEndWaitMs), 0u);
    EXPECT_EQ(a->GetExitCode(), ExecProcInfo::exit_code_t(2, 4));
    EXPECT_EQ(b->GetExitCode(), ExecProcInfo::exit_code_t(2, 5));
    ASSERT_EQ(ywCore::WaitForSingleEvent(first->told.GetHandle(), kRegistryEndWaitMs), 0u);
    ASSERT_EQ(ywCore::WaitForSingleEvent(second->told.GetHandle(), kRegistryEndWaitMs), 0u);
    EXPECT_TRUE(first->endRecorded);
    EXPECT_TRUE(second->endRecorded);
    // The callback runs right before the record is dropped, under the lock.
    EXPECT_EQ(Registry().process_count(), 0u);
}

TEST_F(RegistryTest, PidTakenAgainClosesTheOldRecordAndServesTheNewOne) {
    Gate gate;
    auto oldCallback = std::make_shared<RecordingCallback>();
    auto newCallback = std::make_shared<RecordingCallback>();
    const auto old = Registry().register_process("old", [&] { return gate.Fork(7); });
    old->SetCallback(oldCallback);
    const zv::pid_t pid = old->GetPid();

    // As if the old child's end had been missed and its pid given to a new
    // child.
    const auto fresh = Registry().register_process("new", [&] { return pid; });
    fresh->SetCallback(newCallback);

    EXPECT_EQ(old->WaitForExit(0), 0u);
    EXPECT_EQ(old->GetExitCode(), ExecProcInfo::exit_code_t(2, -1));
    EXPECT_EQ(oldCallback->terminated, 1);
    EXPECT_EQ(Registry().find_process(pid), fresh);
    EXPECT_EQ(LinesContaining("pid [" + std::to_string(pid) +
                              "] was still registered for [old], its record is closed")
                  .size(),
              1u);

    gate.Open();
    ASSERT_EQ(fresh->WaitForExit(kRegistryEndWaitMs), 0u);
    EXPECT_EQ(fresh->GetExitCode(), ExecProcInfo::exit_code_t(2, 7));
    ASSERT_EQ(ywCore::WaitForSingleEvent(newCallback->told.GetHandle(), kRegistryEndWaitMs), 0u);
    EXPECT_EQ(oldCallback->terminated, 1);
}

TEST_F(RegistryTest, MonitorReapsChildrenStartedElsewhere) {
    Registry();
    const zv::pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(WaitUntil([&] {
        return !LinesContaining("pid [" + std::to_string(pid) + "] not registered").empty();
    }));
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(RegistryTest, CreatorFailureRegistersNothing) {
    EXPECT_THROW(
        Registry().register_process("x", []() -> zv::pid_t { throw std::runtime_error("no"); }),
        std::runtime_error);
    EXPECT_THROW(Registry().register_process("x", nullptr), std::bad_function_call);
    EXPECT_EQ(Registry().process_count(), 0u);
    EXPECT_FALSE(Registry().remove_process(0x3FFFFFF0));
    EXPECT_EQ(LinesContaining("pid [1073741808] was not found").size(), 1u);
}

TEST_F(RegistryTest, DestroyingTheRegistryEndsItsMonitor) {
    Registry();
    ProcessRegistry::destroy();
    EXPECT_EQ(LinesContaining("pthread_cancel returned [0]").size(), 1u);
    EXPECT_EQ(LinesContaining("pthread_join returned [0]").size(), 1u);
}

}  // namespace
