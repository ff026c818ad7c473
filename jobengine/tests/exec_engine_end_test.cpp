// The end of job programs: the status record, the termination line and the
// one results call per execution, streams past the limit, results that
// leave the process registry's lock, and children that outlive the engine
// or end while it is destroyed.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/errors/ErrorText.h"
#include "exec_engine_support.h"
#include "netsys/ProcessRegistry.h"
#include "wait_until.h"

namespace {

using JobEngine::ChildStatus;
using namespace std::chrono_literals;

class ExecEngineEndTest : public exectest::EngineTest {};

std::size_t OpenDescriptorCount() {
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(dir);
    }
    return count;
}

TEST_F(ExecEngineEndTest, ExitWithoutOutputIsRecordedLoggedAndReportedOnce) {
    declare_shell("three", "Test.Three", "exit 3");
    start_engine();
    const auto id = submit("Test.Three");
    ASSERT_TRUE(recorder.wait_for(1));

    const ChildStatus status = wait_ended(id);
    EXPECT_EQ(status.state(), ChildStatus::kStateEnded);
    EXPECT_EQ(status.exit_code(), 3);
    EXPECT_EQ(status.std_out(), "");
    EXPECT_EQ(status.std_err(), "");
    ASSERT_GT(status.pid(), 0);
    EXPECT_TRUE(zvtest::AnyLogContains(prefix(id) + " PID[" + std::to_string(status.pid()) +
                                       "]: terminated, ec=3, stdout=0 bytes, stderr=0 bytes"));
    // The engine's end hands over whatever was still queued: one call only.
    engine.reset();
    const auto results = recorder.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].exec_id, id);
    EXPECT_EQ(results[0].exit_code, 3);
    EXPECT_EQ(results[0].std_out, "");
    EXPECT_EQ(results[0].std_err, "");
    EXPECT_FALSE(results[0].overflow.any());
}

TEST_F(ExecEngineEndTest, DeathBySignalIsTheNegatedSignalAndEachExecutionHasItsRecord) {
    declare_shell("killed", "Test.Killed", "kill -9 $$");
    declare_shell("twice", "Test.Twice", "echo out; echo err >&2");
    start_engine();
    const auto killed = submit("Test.Killed");
    const auto first = submit("Test.Twice");
    const auto second = submit("Test.Twice");
    ASSERT_TRUE(recorder.wait_for(3));

    EXPECT_EQ(wait_ended(killed).exit_code(), -9);
    for (const auto& id : {first, second}) {
        const ChildStatus status = wait_ended(id);
        EXPECT_EQ(status.state(), ChildStatus::kStateEnded);
        EXPECT_EQ(status.exit_code(), 0);
        // The texts are the results path's alone.
        EXPECT_EQ(status.std_out(), "");
        for (const auto& result : recorder.results()) {
            if (result.exec_id != id) continue;
            EXPECT_EQ(result.std_out, "out\n");
            EXPECT_EQ(result.std_err, "err\n");
        }
    }
    EXPECT_NE(engine->GetChildStatus(first).pid(), engine->GetChildStatus(second).pid());
    std::vector<zv::uuid::uuid_t> reported;
    for (const auto& result : recorder.results()) reported.push_back(result.exec_id);
    EXPECT_EQ(std::count(reported.begin(), reported.end(), killed), 1);
    EXPECT_EQ(std::count(reported.begin(), reported.end(), first), 1);
    EXPECT_EQ(std::count(reported.begin(), reported.end(), second), 1);

    engine->RemoveExecution(first);
    EXPECT_EQ(engine->GetChildStatus(first).state(), ChildStatus::kStateEmpty);
    EXPECT_EQ(engine->GetChildStatus(second).state(), ChildStatus::kStateEnded);
}

TEST_F(ExecEngineEndTest, StreamsPastTheLimitAreMarkedWithTheLimitTexts) {
    declare_shell("long", "Test.Long", "printf '%0100d' 0; printf '%0100d' 0 >&2; exit 1");
    declare_shell("short", "Test.Short", "printf '%016d' 0");
    JobEngine::JobExecutionEngine::Options options;
    options.stream_limit = 16;
    start_engine(options);
    submit("Test.Long");
    ASSERT_TRUE(recorder.wait_for(1));
    submit("Test.Short");
    ASSERT_TRUE(recorder.wait_for(2));

    const auto results = recorder.results();
    EXPECT_TRUE(results[0].overflow.std_out);
    EXPECT_TRUE(results[0].overflow.std_err);
    EXPECT_EQ(results[0].std_out, std::string(16, '0'));
    EXPECT_EQ(results[0].overflow.std_out_text(), "job output exceeds the limit of [16] bytes");
    EXPECT_EQ(results[0].overflow.std_err_text(),
              "job standard error exceeds the limit of [16] bytes");
    // Exactly at the limit nothing is cut.
    EXPECT_FALSE(results[1].overflow.any());
    EXPECT_EQ(results[1].std_out, std::string(16, '0'));
}

// The reader keeps reading while a pipe has data: a whole result's worth of
// output passes well within the deadline (a pause after every few reads
// took ten seconds for it).
TEST_F(ExecEngineEndTest, AWholeResultOfOutputPassesWithinAGenerousDeadline) {
    declare_shell("bulk", "Test.Bulk", "head -c 16777216 /dev/zero");
    start_engine();
    submit("Test.Bulk");
    ASSERT_TRUE(recorder.wait_for(1, std::chrono::seconds(5)));
    const auto results = recorder.results();
    EXPECT_EQ(results[0].exit_code, 0);
    EXPECT_FALSE(results[0].overflow.any());
    EXPECT_EQ(results[0].std_out.size(), JobEngine::kMaxJobResultBytes);
}

TEST_F(ExecEngineEndTest, ResultsPathHeldUpDelaysNoStartAndNoReap) {
    declare_shell("quick", "Test.Quick", "exit 0");
    declare_shell("late", "Test.Late", "sleep 0.5; exit 5");
    start_engine();
    recorder.hold(true);
    const auto late = submit("Test.Late");
    submit("Test.Quick");
    // The first result is now held inside the results callback.
    ASSERT_TRUE(recorder.wait_for(1));

    std::future<void> second;
    struct Release {
        exectest::ResultsRecorder& recorder;
        ~Release() { recorder.hold(false); }
    } release{recorder};
    second = std::async(std::launch::async, [&] { submit("Test.Quick"); });
    EXPECT_EQ(second.wait_for(1s), std::future_status::ready) << "a start waited for the results";
    EXPECT_TRUE(zvtest::WaitUntil(
        [&] { return engine->GetChildStatus(late).state() == ChildStatus::kStateEnded; }, 1500ms))
        << "an end was not reaped while the results path was held";
    EXPECT_EQ(engine->GetChildStatus(late).exit_code(), 5);
}

TEST_F(ExecEngineEndTest, ChildEndingAfterTheEngineIsGoneOnlyClosesItsDescriptors) {
    declare_shell("outlive", "Test.Outlive", "sleep 0.3; echo late");
    const std::size_t before = OpenDescriptorCount();
    start_engine();
    const auto id = submit("Test.Outlive");
    const pid_t pid = engine->GetChildStatus(id).pid();
    ASSERT_GT(pid, 0);
    engine.reset();

    EXPECT_TRUE(zvtest::WaitUntil(
        [&] { return ywnetsys::ProcessRegistry::instance()->find_process(pid) == nullptr; }, 5s));
    EXPECT_TRUE(recorder.results().empty());
    EXPECT_FALSE(zvtest::AnyLogContains("terminated, ec="));
    EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST_F(ExecEngineEndTest, EndOfAnExecutionRemovedWhileRunningLeavesNoRecord) {
    declare_shell("removed", "Test.Removed", "sleep 0.2; exit 4");
    start_engine();
    const auto id = submit("Test.Removed");
    ASSERT_EQ(engine->GetChildStatus(id).state(), ChildStatus::kStateRunning);
    engine->RemoveExecution(id);

    ASSERT_TRUE(recorder.wait_for(1));
    EXPECT_EQ(recorder.results()[0].exit_code, 4);
    EXPECT_EQ(engine->GetChildStatus(id).state(), ChildStatus::kStateEmpty)
        << "the end re-created the forgotten record";
}

// Busy-waits a random 0.5-3 ms, so that the destruction races the child's
// end on the registry's monitor thread.
void SpinAWhile(std::mt19937& random) {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::microseconds(500 + random() % 2500);
    while (std::chrono::steady_clock::now() < until) {
    }
}

TEST_F(ExecEngineEndTest, NoResultsCallbackRunsAfterTheEngineDestructorReturned) {
    declare_shell("quick", "Test.Quick", "exit 0");
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto late = std::make_shared<std::atomic<int>>(0);
    std::mt19937 random(1);
    for (int round = 0; round < 400; ++round) {
        start_engine();
        engine->poll_manager()._results_proc_func =
            [gone, late](const zv::uuid::uuid_t&, int, const std::string&, std::string,
                         const JobEngine::JobStreamOverflow&) {
                if (gone->load()) late->fetch_add(1);
            };
        *gone = false;
        submit("Test.Quick");
        SpinAWhile(random);
        engine.reset();
        *gone = true;
    }
    // Ends still being handled on the monitor thread would report now.
    EXPECT_TRUE(zvtest::WaitUntil(
        [] { return ywnetsys::ProcessRegistry::instance()->process_count() == 0; }, 5s));
    EXPECT_EQ(late->load(), 0);
}

// A results path may take the registry's lock (a scheduler starts children
// from it). Were the engine's threads joined on the monitor thread, under
// that lock, the two would wait for each other for ever: the rounds run in
// a child of their own with a watchdog, so that a hang fails the test.
TEST_F(ExecEngineEndTest, DestroyingTheEngineWhileAChildEndsNeverHoldsTheRegistryLock) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::thread([] {
                std::this_thread::sleep_for(30s);
                std::fputs("the process registry's lock is held for ever\n", stderr);
                std::_Exit(3);
            }).detach();
            declare_shell("quick2", "Test.Quick2", "exit 0");
            std::mt19937 random(2);
            for (int round = 0; round < 400; ++round) {
                start_engine();
                engine->poll_manager()._results_proc_func =
                    [](const zv::uuid::uuid_t&, int, const std::string&, std::string,
                       const JobEngine::JobStreamOverflow&) {
                        static_cast<void>(ywnetsys::ProcessRegistry::instance()->find_process(1));
                    };
                submit("Test.Quick2");
                SpinAWhile(random);
                engine.reset();
            }
            auto probe = std::async(std::launch::async, [] {
                return ywnetsys::ProcessRegistry::instance()->find_process(1) == nullptr;
            });
            if (probe.wait_for(5s) != std::future_status::ready) {
                std::fputs("the process registry's lock is held for ever\n", stderr);
                std::_Exit(3);
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
