// A job's process group: each job leads one of its own, and a time-out, a
// cancel or the engine's stop ends the whole group, also what the job
// started in the background and what ignores SIGTERM.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/errors/ErrorText.h"
#include "exec_engine_support.h"
#include "process_group.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;

class ExecEngineGroupsTest : public exectest::EngineTest {
protected:
    void SetUp() override {
        exectest::EngineTest::SetUp();
        // A helper in the background and one in the foreground, as a job
        // script that starts work of its own.
        declare_shell("tree", "Test.Tree", "sleep 300 & sleep 301");
        declare_shell("deaf", "Test.Deaf", "trap '' TERM; sleep 300 & sleep 301");
        JobEngine::JobExecutionEngine::Options options;
        options.kill_grace = 300ms;
        options.stop_grace = 300ms;
        start_engine(options);
    }
};

TEST_F(ExecEngineGroupsTest, TimeOutCancelAndStopLeaveNoMemberOfTheJobsGroup) {
    struct Case {
        const char* name;
        const char* type;
        std::int64_t timeout;
        std::function<void(JobEngine::JobExecutionEngine&, const zv::uuid::uuid_t&)> end;
        int exit_code;
    } cases[] = {
        {"time-out", "Test.Tree", 1, [](JobEngine::JobExecutionEngine&, const zv::uuid::uuid_t&) {},
         -15},
        {"cancel", "Test.Tree", 60,
         [](JobEngine::JobExecutionEngine& e, const zv::uuid::uuid_t& id) { e.CancelJob(id); },
         -15},
        {"stop", "Test.Tree", 60,
         [](JobEngine::JobExecutionEngine& e, const zv::uuid::uuid_t&) {
             EXPECT_EQ(e.EndAll(), 1u);
         },
         -15},
        {"cancel, SIGTERM ignored", "Test.Deaf", 60,
         [](JobEngine::JobExecutionEngine& e, const zv::uuid::uuid_t& id) { e.CancelJob(id); }, -9},
    };
    std::size_t reported = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = submit(c.type, c.timeout);
        const pid_t leader = engine->GetChildStatus(id).pid();
        ASSERT_NE(leader, 0);
        // The shell and both helpers, in the group the job leads.
        ASSERT_TRUE(zvtest::WaitUntil([&] { return zvtest::GroupMembers(leader).size() == 3; }));
        EXPECT_EQ(::getpgid(leader), leader);
        c.end(*engine, id);
        EXPECT_EQ(wait_ended(id).exit_code(), c.exit_code);
        EXPECT_TRUE(zvtest::WaitUntil([&] { return zvtest::GroupMembers(leader).empty(); }, 5s))
            << zvtest::GroupMembers(leader).size() << " left";
        EXPECT_TRUE(recorder.wait_for(++reported));
        engine->RemoveExecution(id);
    }
}

}  // namespace
