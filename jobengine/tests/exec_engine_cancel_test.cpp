// Cancelling executions, and the deadlines their time-outs give.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "core/errors/ErrorText.h"
#include "exec_engine_support.h"
#include "wait_until.h"

namespace {

using JobEngine::ChildStatus;
using namespace std::chrono_literals;

// Loop in short sleeps, so that a signal is seen soon; make the file "ready"
// in their folder once their traps are set.
const char* const kRunning = ": >ready; while :; do sleep 0.05; done";
const char* const kTrapping = "trap '' TERM; : >ready; while :; do sleep 0.05; done";

class ExecEngineCancelTest : public exectest::EngineTest {
protected:
    void SetUp() override {
        exectest::EngineTest::SetUp();
        running_folder = declare_shell("running", "Test.Running", kRunning);
        trapping_folder = declare_shell("trapping", "Test.Trapping", kTrapping);
        declare_shell("quick", "Test.Quick", "exit 0");
        JobEngine::JobExecutionEngine::Options options;
        options.kill_grace = 300ms;
        start_engine(options);
    }
    zv::uuid::uuid_t submit(const std::string& type, std::int64_t timeout = 60) {
        return exectest::EngineTest::submit(type, timeout);
    }
    static bool ready(const std::string& folder) {
        return zvtest::WaitUntil([&] { return ::access((folder + "/ready").c_str(), F_OK) == 0; });
    }

    std::string running_folder;
    std::string trapping_folder;
};

TEST_F(ExecEngineCancelTest, CancelledChildEndsBySigtermOrAfterTheGraceBySigkill) {
    const auto running = submit("Test.Running");
    const auto trapping = submit("Test.Trapping");
    ASSERT_TRUE(ready(running_folder));
    ASSERT_TRUE(ready(trapping_folder));
    const pid_t pid = engine->GetChildStatus(running).pid();

    engine->CancelJob(running);
    engine->CancelJob(trapping);
    EXPECT_TRUE(zvtest::AnyLogContains(prefix(running) + " PID[" + std::to_string(pid) +
                                       "]: cancel, changing timeout to now"));
    const ChildStatus ended = wait_ended(running);
    EXPECT_EQ(ended.state(), ChildStatus::kStateEnded);
    EXPECT_EQ(ended.exit_code(), -15);
    const ChildStatus killed = wait_ended(trapping);
    EXPECT_EQ(killed.state(), ChildStatus::kStateEnded);
    EXPECT_EQ(killed.exit_code(), -9);
    EXPECT_TRUE(recorder.wait_for(2));
}

TEST_F(ExecEngineCancelTest, UnknownOrEndedExecutionIsNotSignalled) {
    const auto unknown = zv::uuid::Generate();
    engine->CancelJob(unknown);
    EXPECT_TRUE(zvtest::AnyLogContains(prefix(unknown) + " PID[0]: cannot cancel job, not found"));

    const auto quick = submit("Test.Quick");
    ASSERT_EQ(wait_ended(quick).state(), ChildStatus::kStateEnded);
    zvtest::ClearLog();
    engine->CancelJob(quick);
    EXPECT_FALSE(zvtest::AnyLogContains("cancel, changing timeout to now"));
    EXPECT_FALSE(zvtest::AnyLogContains("required to finish by"));

    engine->RemoveExecution(quick);
    engine->CancelJob(quick);
    EXPECT_TRUE(zvtest::AnyLogContains(prefix(quick) + " PID[0]: cannot cancel job, not found"));
}

TEST_F(ExecEngineCancelTest, TimeoutGivesTheDeadlineAndNoTimeoutNone) {
    const auto timed = submit("Test.Running", 1);
    EXPECT_TRUE(zvtest::AnyLogContains("running, timeout=1 secs"));
    EXPECT_TRUE(zvtest::AnyLogContains("required to finish by"));
    EXPECT_EQ(wait_ended(timed, 5s).exit_code(), -15);

    for (const std::int64_t timeout :
         {std::int64_t{0}, std::int64_t{-5}, std::int64_t{9223372037}}) {
        zvtest::ClearLog();
        const auto untimed = submit("Test.Quick", timeout);
        EXPECT_TRUE(
            zvtest::AnyLogContains("running, timeout=" + std::to_string(timeout) + " secs"));
        EXPECT_FALSE(zvtest::AnyLogContains("required to finish by")) << timeout;
        EXPECT_EQ(wait_ended(untimed).exit_code(), 0);
    }
}

}  // namespace
