// The job engine program after a step of the wall clock back: a periodic
// job whose stored LastExecution and NextExecution lie 2 h ahead of now (as
// a clock that ran ahead and was corrected leaves them) runs again soon
// after the engine starts, from now, instead of waiting out the 2 h.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <set>
#include <string>

#include "jobengine_support.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

// Runs one statement on the engine's database; its error text, empty on
// success.
std::string WriteDatabase(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string error;
    if (::sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        error = db ? ::sqlite3_errmsg(db) : "cannot open";
    } else {
        char* message = nullptr;
        if (::sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            error = message ? message : "failed";
        }
        ::sqlite3_free(message);
    }
    ::sqlite3_close(db);
    return error;
}

// The executions of the schedule that the hub received.
std::set<std::string> RunsOf(JobEngineAgent& agent, const std::string& schedule) {
    std::set<std::string> runs;
    for (const auto& message : agent.Finished()) {
        for (const auto& result : message.results) {
            if (result.scheduledJobId == schedule) runs.insert(result.execId);
        }
    }
    return runs;
}

TEST(JobEngineClock, StoredTimesTwoHoursAheadRunTheJobFromNowAfterARestart) {
    JobEngineAgent agent;
    pid_t engine = 0;
    ASSERT_NO_FATAL_FAILURE(StartToScheduler(agent, engine));
    const std::string schedule = AddedJobId(agent.Ask("AddJob", JobRequest(kEchoJobType, 2)));
    ASSERT_FALSE(schedule.empty()) << agent.Diagnostics();
    ASSERT_TRUE(agent.WaitHub([&] { return !RunsOf(agent, schedule).empty(); }, 30s))
        << agent.Diagnostics();
    ASSERT_TRUE(agent.Stop()) << agent.Diagnostics();

    const long long ahead = static_cast<long long>(std::time(nullptr)) + 7200;
    ASSERT_EQ("",
              WriteDatabase(agent.Database(),
                            "update ScheduledJobs set LastExecution = " + std::to_string(ahead) +
                                ", NextExecution = " + std::to_string(ahead + 2)));
    const std::set<std::string> before = RunsOf(agent, schedule);
    agent.Start();
    ASSERT_TRUE(agent.WaitLog("Starting job engine scheduler", 2, 60s)) << agent.Diagnostics();
    EXPECT_TRUE(agent.WaitHub([&] { return RunsOf(agent, schedule).size() > before.size(); }, 30s))
        << "the job waits for the stored times\n"
        << agent.Diagnostics();
    EXPECT_TRUE(agent.WaitLog("further than the schedule allows")) << agent.Diagnostics();
    ASSERT_TRUE(agent.Stop()) << agent.Diagnostics();
    EXPECT_TRUE(ProcessesIn(agent.folder.Path("")).empty());
}

}  // namespace
