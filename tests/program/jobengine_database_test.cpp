// The job engine program over a database file that is no database: instead
// of failing at every start (and being started again for ever), it moves
// the file aside with a time stamp in its name, makes a fresh database,
// tells the server once and runs.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <string>

#include "jobengine_support.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

// The hub's lines of the engine's "PluginStartFailed" reports.
std::size_t StartFailedReports(JobEngineAgent& agent) {
    std::size_t count = 0;
    for (const auto& line : agent.hub.Lines()) {
        if (line.rfind("task-message ", 0) == 0 &&
            line.find("PluginStartFailed") != std::string::npos &&
            line.find("was damaged and moved to") != std::string::npos) {
            ++count;
        }
    }
    return count;
}

TEST(JobEngineDatabase, AFileThatIsNoDatabaseIsMovedAsideAndTheEngineRuns) {
    JobEngineAgent agent;
    ASSERT_NE(0, agent.hub.Port());
    ASSERT_TRUE(agent.installed);
    ASSERT_TRUE(agent.InitSecureString());
    const std::string text = "these are notes, not a database\n";
    zvtest::WriteFile(agent.Database(), text);

    agent.Start();
    ASSERT_TRUE(agent.WaitLog("Starting job engine scheduler", 1, 60s)) << agent.Diagnostics();
    const pid_t engine = agent.WaitEnginePid();
    ASSERT_TRUE(agent.WaitHub([&] { return StartFailedReports(agent) == 1; }, 30s))
        << agent.Diagnostics();
    std::string moved;
    for (const auto& name : FilesIn(agent.EngineDir())) {
        if (name.rfind("jobdb.sqlite.damaged-", 0) == 0) moved = name;
    }
    ASSERT_FALSE(moved.empty()) << agent.Diagnostics();
    EXPECT_EQ(text, zvtest::ReadFile(agent.EngineDir() + "/" + moved));
    EXPECT_EQ(std::vector<std::string>{"ok"}, agent.Query("PRAGMA integrity_check"));

    // It runs a job, and it was not started again.
    const std::string id = AddedJobId(agent.Ask("AddJob", JobRequest(kEchoJobType)));
    ASSERT_FALSE(id.empty()) << agent.Diagnostics();
    ASSERT_TRUE(agent.WaitHub([&] { return !agent.Finished().empty(); }, 30s))
        << agent.Diagnostics();
    EXPECT_EQ(engine, agent.WaitEnginePid());
    EXPECT_EQ(1u, agent.LogCount("Starting job engine scheduler"));

    // Told once: the next start finds the fresh database.
    ASSERT_TRUE(agent.Stop()) << agent.Diagnostics();
    agent.Start();
    ASSERT_TRUE(agent.WaitLog("Starting job engine scheduler", 2, 60s)) << agent.Diagnostics();
    EXPECT_EQ(1u, StartFailedReports(agent));
    ASSERT_TRUE(agent.Stop()) << agent.Diagnostics();
    EXPECT_TRUE(ProcessesIn(agent.folder.Path("")).empty());
}

}  // namespace
