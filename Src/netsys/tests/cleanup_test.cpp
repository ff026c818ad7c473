// Ending the children that are still registered when a program stops, and
// the shared countdown the clean-up waits on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/threading/AtomicCounter.h"
#include "log_capture.h"
#include "netsys/ProcessCreation.h"
#include "netsys/ProcessRegistry.h"
#include "netsys_test_support.h"
#include "process_group.h"
#include "wait_until.h"

namespace {

using netsys_test::ProbePath;
using ywnetsys::ExecProcInfo;
using ywnetsys::ExecProcInfo_ptr_t;
using zvtest::LinesContaining;
using Args = std::vector<std::string>;

// Connects the child's standard output to a pipe, so that the test can wait
// for the child's "ready", and notes the end it is told of.
class ReadyCallback : public ExecProcInfo::ChildProcessCallback {
public:
    ReadyCallback() {
        if (::pipe2(m_pipe, O_CLOEXEC) != 0) m_pipe[0] = m_pipe[1] = -1;
    }
    ~ReadyCallback() override {
        for (const int fd : m_pipe) {
            if (fd >= 0) ::close(fd);
        }
    }
    void on_process_terminated(zv::pid_t, ExecProcInfo_ptr_t) override { ++terminated; }
    void before_fork() override {}
    void after_fork(zv::pid_t pid) override {
        if (pid != 0) return;
        ::dup2(m_pipe[1], STDOUT_FILENO);
        ywnetsys::SetupChildDescriptors();
    }
    // The child's first line; "" when it ended without one.
    std::string WaitReady() {
        ::close(m_pipe[1]);
        m_pipe[1] = -1;
        std::string line;
        char c;
        while (::read(m_pipe[0], &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    std::atomic<int> terminated{0};

private:
    int m_pipe[2];
};

class CleanupTest : public netsys_test::RegistryTestBase {};

TEST_F(CleanupTest, NothingRegisteredNothingSignalled) {
    EXPECT_EQ(Registry().cleanup(), 0u);
    EXPECT_EQ(LinesContaining("no hanging child process detected, nothing to kill").size(), 1u);
    EXPECT_TRUE(LinesContaining("killing").empty());
}

TEST_F(CleanupTest, ChildrenThatHonourSigtermEndInTheFirstPass) {
    std::vector<ExecProcInfo_ptr_t> records;
    for (int i = 0; i < 2; ++i) {
        records.push_back(ywnetsys::Create_Process("sleep", Args{"10"}, nullptr, nullptr, false));
    }
    EXPECT_EQ(Registry().cleanup(), 0u);
    EXPECT_EQ(LinesContaining("killing hanging child processes with SIGTERM and timeout [5000] ms")
                  .size(),
              1u);
    EXPECT_TRUE(LinesContaining("with SIGKILL").empty());
    for (const auto& record : records) {
        EXPECT_EQ(record->GetExitCode(), ExecProcInfo::exit_code_t(2, -SIGTERM));
    }
    EXPECT_EQ(Registry().process_count(), 0u);
}

TEST_F(CleanupTest, ChildIgnoringSigtermEndsInTheSigkillPass) {
    auto callback = std::make_shared<ReadyCallback>();
    const auto record =
        ywnetsys::Create_Process(ProbePath(), Args{"ignore-term"}, nullptr, callback, false);
    ASSERT_EQ(callback->WaitReady(), "ready");

    EXPECT_EQ(Registry().cleanup(100, 5000), 0u);
    EXPECT_EQ(LinesContaining("killing remaining [1] child processes with SIGKILL and timeout "
                              "[5000]")
                  .size(),
              1u);
    EXPECT_EQ(record->GetExitCode(), ExecProcInfo::exit_code_t(2, -SIGKILL));
    // The child's own callback heard of the end before the count went down.
    EXPECT_EQ(callback->terminated, 1);
}

// A child started to lead its own group ends with what it started: the
// clean-up's signals reach the whole group, a plain child's only itself.
TEST_F(CleanupTest, AChildThatLeadsItsGroupEndsWithWhatItStarted) {
    for (const bool ownGroup : {true, false}) {
        SCOPED_TRACE(ownGroup ? "own group" : "caller's group");
        auto callback = std::make_shared<ReadyCallback>();
        const auto record = ywnetsys::Create_Process(
            "/bin/sh", Args{"-c", "sleep 30 & echo $!; wait"}, nullptr, callback, false, ownGroup);
        const std::string helper = callback->WaitReady();
        ASSERT_FALSE(helper.empty());
        const pid_t background = static_cast<pid_t>(std::stol(helper));
        EXPECT_EQ(record->LeadsGroup(), ownGroup);
        EXPECT_EQ(::getpgid(background), ownGroup ? record->GetPid() : ::getpgid(0));

        EXPECT_EQ(Registry().cleanup(), 0u);
        if (ownGroup) {
            EXPECT_TRUE(
                zvtest::WaitUntil([&] { return zvtest::GroupMembers(record->GetPid()).empty(); }));
        } else {
            EXPECT_EQ(::kill(background, 0), 0);
            ::kill(background, SIGKILL);
        }
    }
}

TEST_F(CleanupTest, ChildThatCannotBeEndedIsNamed) {
    // A pid that no process has: signals fail and no end ever comes.
    constexpr zv::pid_t kGhost = 0x3FFFFFF0;
    Registry().register_process("ghost", [] { return kGhost; });
    EXPECT_EQ(Registry().cleanup(20, 20), 1u);
    EXPECT_EQ(LinesContaining("some child processes (PIDs: 1073741808) are still hanging, they "
                              "need to be killed manually")
                  .size(),
              1u);
}

TEST(AtomicCounterTest, ZeroEventFollowsTheCount) {
    ywCore::AtomicCounter_t counter;
    EXPECT_EQ(counter.WaitForZero(0), WAIT_TIMEOUT);
    EXPECT_EQ(counter.increment(), 1);
    EXPECT_EQ(counter.increment(), 2);
    EXPECT_EQ(counter.decrement(), 1);
    EXPECT_EQ(counter.WaitForZero(0), WAIT_TIMEOUT);
    EXPECT_EQ(counter.decrement(), 0);
    EXPECT_EQ(counter.WaitForZero(0), 0u);
    EXPECT_EQ(counter.increment(), 1);
    EXPECT_EQ(counter.WaitForZero(0), WAIT_TIMEOUT);

    // Racing counts leave the event matching the counter.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                counter.increment();
                counter.decrement();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter.get(), 1);
    EXPECT_EQ(counter.WaitForZero(0), WAIT_TIMEOUT);
    EXPECT_EQ(counter.decrement(), 0);
    EXPECT_EQ(counter.WaitForZero(0), 0u);
}

}  // namespace
