// A one-shot job that the job engine program loses to its own end is never
// dropped in silence, and nothing of the job's process tree outlives it:
// killed with SIGKILL mid-job, the engine's guard ends the job's process
// group and the restarted engine reports the job "Failed"; stopped in order
// with the agent, the engine ends the job's group and stores its result
// "Canceled" before it goes. Either way the server gets exactly one result
// for the job, and the job never runs again.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "jobengine_support.h"
#include "process_group.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

// Adds a one-shot tree job and waits until its whole tree runs; its group.
pid_t TreeJob(JobEngineAgent& agent, std::string& schedule) {
    schedule = AddedJobId(agent.Ask("AddJob", JobRequest(kTreeJobType)));
    EXPECT_FALSE(schedule.empty()) << agent.Diagnostics();
    const std::string pidFile = agent.TestDir() + "/tree.pid";
    if (!PollUntil([&] { return !zvtest::ReadFile(pidFile).empty(); }, 30s)) return 0;
    const pid_t group = static_cast<pid_t>(std::stol(zvtest::ReadFile(pidFile)));
    // The shell and both helpers.
    EXPECT_TRUE(PollUntil([&] { return zvtest::GroupMembers(group).size() == 3; }, 10s));
    return group;
}

// Starts the agent with the engine, adds a one-shot tree job and waits until
// its whole tree runs; the engine's pid, the job's schedule and its group.
void StartTreeJob(JobEngineAgent& agent, pid_t& engine, std::string& schedule, pid_t& group) {
    ASSERT_NO_FATAL_FAILURE(StartToScheduler(agent, engine));
    group = TreeJob(agent, schedule);
    ASSERT_NE(0, group) << agent.Diagnostics();
}

// The results the hub received for the schedule, each once by execution.
std::vector<FinishedResult> ResultsOf(JobEngineAgent& agent, const std::string& schedule) {
    std::vector<FinishedResult> results;
    std::set<std::string> seen;
    for (const auto& message : agent.Finished()) {
        for (const auto& result : message.results) {
            if (result.scheduledJobId == schedule && seen.insert(result.execId).second) {
                results.push_back(result);
            }
        }
    }
    return results;
}

// Acknowledges every message the hub received for the schedule until the
// engine holds no stored result.
bool AcknowledgeAll(JobEngineAgent& agent, const std::string& schedule) {
    std::set<std::string> answered;
    return PollUntil(
        [&] {
            agent.hub.Drain(std::chrono::milliseconds(20));
            for (const auto& message : agent.Finished()) {
                for (const auto& result : message.results) {
                    if (result.scheduledJobId == schedule &&
                        answered.insert(message.messageId).second) {
                        agent.Acknowledge(message.messageId);
                    }
                }
            }
            return agent.Query("select count(*) from JobResults") == std::vector<std::string>{"0"};
        },
        30s);
}

TEST(JobEngineInterrupt, SigkillMidJobEndsItsTreeAndTheRestartReportsItFailedOnce) {
    JobEngineAgent agent;
    pid_t engine = 0;
    std::string schedule;
    pid_t group = 0;
    ASSERT_NO_FATAL_FAILURE(StartTreeJob(agent, engine, schedule, group));

    ASSERT_EQ(0, ::kill(engine, SIGKILL));
    // The guard's SIGTERM ends the tree (SIGKILL follows its grace).
    EXPECT_TRUE(PollUntil([&] { return zvtest::GroupMembers(group).empty(); }, 15s))
        << zvtest::GroupMembers(group).size() << " left\n"
        << agent.Diagnostics();

    // The agent starts the engine again, which reports the job it lost.
    ASSERT_TRUE(agent.WaitHub([&] { return !ResultsOf(agent, schedule).empty(); }, 60s))
        << agent.Diagnostics();
    const auto results = ResultsOf(agent, schedule);
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ("Failed", results[0].state);
    EXPECT_EQ("the job engine ended while the job ran", results[0].error);
    // The restarted engine sends the report before its first pass over the
    // schedule removes the one-shot row.
    EXPECT_TRUE(zvtest::WaitUntil([&] {
        return agent.Query("select count(*) from ScheduledJobs") == std::vector<std::string>{"0"};
    }));
    ASSERT_TRUE(AcknowledgeAll(agent, schedule)) << agent.Diagnostics();
    EXPECT_EQ(1u, ResultsOf(agent, schedule).size());
    // Started once only.
    EXPECT_EQ(std::to_string(group) + "\n", zvtest::ReadFile(agent.TestDir() + "/tree.pid"));
    ASSERT_TRUE(agent.Stop()) << agent.Diagnostics();
    EXPECT_TRUE(ProcessesIn(agent.folder.Path("")).empty());
}

TEST(JobEngineInterrupt, AgentStopMidJobEndsItsTreeAndStoresItsResultCanceledOnce) {
    JobEngineAgent agent;
    pid_t engine = 0;
    std::string schedule;
    pid_t group = 0;
    ASSERT_NO_FATAL_FAILURE(StartTreeJob(agent, engine, schedule, group));

    ASSERT_TRUE(agent.Stop()) << agent.Diagnostics();
    EXPECT_TRUE(zvtest::GroupMembers(group).empty())
        << zvtest::GroupMembers(group).size() << " left\n"
        << agent.Diagnostics();
    EXPECT_TRUE(agent.EnginePids().empty());
    const auto stored = agent.Query("select count(*) from JobResults");
    EXPECT_EQ(std::vector<std::string>{"1"}, stored) << agent.Diagnostics();

    // Sent at the stop or after the restart, and sent again until answered.
    agent.Start();
    ASSERT_TRUE(agent.WaitHub([&] { return !ResultsOf(agent, schedule).empty(); }, 60s))
        << agent.Diagnostics();
    const auto results = ResultsOf(agent, schedule);
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ("Canceled", results[0].state);
    EXPECT_EQ("Job terminated by signal 15, the job engine stopped", results[0].error);
    ASSERT_TRUE(AcknowledgeAll(agent, schedule)) << agent.Diagnostics();
    EXPECT_EQ(1u, ResultsOf(agent, schedule).size());
    EXPECT_TRUE(agent.Query("select count(*) from ScheduledJobs") == std::vector<std::string>{"0"});
    EXPECT_EQ(std::to_string(group) + "\n", zvtest::ReadFile(agent.TestDir() + "/tree.pid"));
    ASSERT_TRUE(agent.Stop()) << agent.Diagnostics();
    EXPECT_TRUE(ProcessesIn(agent.folder.Path("")).empty());
}

}  // namespace
