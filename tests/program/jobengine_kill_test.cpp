// The job engine program ended under running jobs: SIGTERM ends its job
// programs (SIGTERM, then SIGKILL five seconds later) and the engine with
// 0; SIGKILL at any moment loses no result, because each is stored before
// it is sent, and the agent starts the engine again, which sends every
// stored result anew.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "jobengine_support.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

TEST(JobEngineKill, SigtermEndsTheJobWithTermThenKillAndTheEngineWithZero) {
    JobEngineAgent agent;
    pid_t engine = 0;
    ASSERT_NO_FATAL_FAILURE(StartToScheduler(agent, engine));
    ASSERT_FALSE(AddedJobId(agent.Ask("AddJob", JobRequest(kTrapJobType))).empty())
        << agent.Diagnostics();
    const std::string pidFile = agent.TestDir() + "/trap.pid";
    ASSERT_TRUE(PollUntil([&] { return !zvtest::ReadFile(pidFile).empty(); }, 30s))
        << agent.Diagnostics();
    const pid_t job = static_cast<pid_t>(std::stol(zvtest::ReadFile(pidFile)));
    ASSERT_TRUE(ProcessAlive(job));

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(0, ::kill(engine, SIGTERM));
    EXPECT_TRUE(
        PollUntil([&] { return !zvtest::ReadFile(agent.TestDir() + "/trapped").empty(); }, 5s))
        << agent.Diagnostics();
    // The job traps SIGTERM and runs on: only SIGKILL ends it.
    ASSERT_TRUE(PollUntil([&] { return !ProcessAlive(job); }, 15s)) << agent.Diagnostics();
    const auto ended = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - signalled);
    EXPECT_LE(4500, ended.count());
    EXPECT_GE(8000, ended.count());
    // One SIGTERM reached it.
    EXPECT_EQ("term\n", zvtest::ReadFile(agent.TestDir() + "/trapped"));
    EXPECT_TRUE(
        agent.WaitLog("signal terminated pid [" + std::to_string(job) + "], sig [9]", 1, 5s))
        << agent.Diagnostics();
    // The agent sees its plug-in end with 0.
    const std::string exit = "pid [" + std::to_string(engine) + "], exit status [";
    ASSERT_TRUE(PollUntil([&] { return !LogLines(agent.folder, exit).empty(); }, 15s))
        << agent.folder.Log();
    EXPECT_NE(std::string::npos, LogLines(agent.folder, exit).front().find(exit + "0]"))
        << LogLines(agent.folder, exit).front() << "\n"
        << agent.Diagnostics();
    ASSERT_TRUE(agent.Stop()) << agent.Diagnostics();
    EXPECT_TRUE(ProcessesIn(agent.folder.Path("")).empty());
}

// One run: a job every 2 s whose program sleeps 1 s, the server silent;
// after three results SIGKILL at a random moment of a job's run. Each
// instance is one run of its own engine and database.
class JobEngineSigkill : public ::testing::TestWithParam<int> {};

TEST_P(JobEngineSigkill, MidJobLosesNoResult) {
    JobEngineAgent agent;
    pid_t engine = 0;
    ASSERT_NO_FATAL_FAILURE(StartToScheduler(agent, engine));
    const std::string schedule = AddedJobId(agent.Ask("AddJob", JobRequest(kSleepJobType, 2)));
    ASSERT_FALSE(schedule.empty()) << agent.Diagnostics();

    const auto execIds = [&](std::size_t from, std::size_t to) {
        std::set<std::string> ids;
        for (const auto& message : agent.Finished(from)) {
            if (message.line >= to) break;
            for (const auto& result : message.results) ids.insert(result.execId);
        }
        return ids;
    };
    ASSERT_TRUE(
        agent.WaitHub([&] { return execIds(0, agent.hub.Lines().size()).size() >= 3; }, 30s))
        << agent.Diagnostics();
    // At a random moment of a job's second of sleep (or just after it).
    std::random_device seed;
    const int delay = std::uniform_int_distribution<int>(0, 1100)(seed);
    SCOPED_TRACE("run " + std::to_string(GetParam()) + ", killed " + std::to_string(delay) +
                 " ms after a job started");
    const std::string started = agent.TestDir() + "/sleep-started";
    const std::size_t jobs = zvtest::ReadFile(started).size();
    ASSERT_TRUE(PollUntil([&] { return zvtest::ReadFile(started).size() > jobs; }, 10s));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    ASSERT_EQ(0, ::kill(engine, SIGKILL));
    agent.hub.Drain(std::chrono::milliseconds(20));
    const std::size_t killLine = agent.hub.Lines().size();
    const std::set<std::string> before = execIds(0, killLine);

    // The agent starts the engine again, which sends every stored result
    // anew; each is still a row.
    ASSERT_TRUE(PollUntil(
        [&] {
            const auto pids = agent.EnginePids();
            return pids.size() == 1 && pids.front() != engine;
        },
        30s))
        << agent.Diagnostics();
    std::set<std::string> missing;
    EXPECT_TRUE(agent.WaitHub(
        [&] {
            const auto again = execIds(killLine, agent.hub.Lines().size());
            missing.clear();
            for (const auto& id : before) {
                if (again.count(id) == 0) missing.insert(id);
            }
            return missing.empty();
        },
        30s))
        << missing.size() << " of " << before.size() << " results not sent again, e.g. "
        << (missing.empty() ? "" : *missing.begin()) << "\n"
        << agent.Diagnostics();
    const auto rows = agent.Query("select ExecId from JobResults");
    const std::set<std::string> stored(rows.begin(), rows.end());
    for (const auto& id : before) EXPECT_EQ(1u, stored.count(id)) << id;
    EXPECT_EQ(std::vector<std::string>{"ok"}, agent.Query("PRAGMA integrity_check"));

    // The server answers at last: with the job removed, every result goes.
    const zv::rjson removed = agent.Ask("RemoveJob", "\"" + schedule + "\"");
    ASSERT_TRUE(removed.has("ResponseStatus")) << agent.Diagnostics();
    ASSERT_EQ("ValidResponse", removed.at("ResponseStatus").to_string());
    std::map<std::string, std::string> answered;  // ExecId -> the message answered
    EXPECT_TRUE(PollUntil(
        [&] {
            agent.hub.Drain(std::chrono::milliseconds(20));
            std::map<std::string, std::string> latest;
            for (const auto& message : agent.Finished()) {
                for (const auto& result : message.results) {
                    latest[result.execId] = message.messageId;
                }
            }
            for (const auto& entry : latest) {
                if (answered[entry.first] == entry.second) continue;
                agent.Acknowledge(entry.second);
                answered[entry.first] = entry.second;
            }
            return agent.Query("select count(*) from JobResults") == std::vector<std::string>{"0"};
        },
        30s))
        << agent.Diagnostics();
    ASSERT_TRUE(agent.Stop()) << agent.Diagnostics();
    EXPECT_TRUE(ProcessesIn(agent.folder.Path("")).empty());
}

INSTANTIATE_TEST_SUITE_P(FiveRuns, JobEngineSigkill, ::testing::Range(1, 6));

}  // namespace
