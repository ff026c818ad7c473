// The job engine program over the file at its database path: a damaged
// database is moved aside with a time stamp in its name, a fresh one made,
// the server told once, and the engine runs; a file that is no database at
// all is left exactly as it was and the engine does not start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <string>
#include <vector>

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

unsigned ModeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000;
}

TEST(JobEngineDatabase, ADamagedDatabaseIsMovedAsideAndTheEngineRuns) {
    JobEngineAgent agent;
    ASSERT_NE(0, agent.hub.Port());
    ASSERT_TRUE(agent.installed);
    ASSERT_TRUE(agent.InitSecureString());
    // It begins as an SQLite database; what follows is no database.
    const std::string text = std::string("SQLite format 3", 16) + "these are notes, not pages\n";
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

// "db_filepath" naming someone else's file (a copy of a password file
// here): the engine neither changes, moves nor replaces it; its start ends
// with the line that names the path and why.
TEST(JobEngineDatabase, AFileThatIsNoDatabaseIsLeftAsItWasAndTheEngineDoesNotStart) {
    JobEngineAgent agent;
    ASSERT_NE(0, agent.hub.Port());
    ASSERT_TRUE(agent.installed);
    ASSERT_TRUE(agent.InitSecureString());
    const std::string text =
        "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n";
    zvtest::WriteFile(agent.Database(), text);
    ASSERT_EQ(0, ::chmod(agent.Database().c_str(), 0644));

    agent.Start();
    // The path as "db_filepath" gives it, relative to the engine's folder.
    const std::string line =
        "Failed to open jobdb.sqlite: the file there is no SQLite database (it does not begin "
        "with the SQLite header), so it is not the job database; it is left as it is";
    ASSERT_TRUE(agent.WaitLog(line, 1, 60s)) << agent.Diagnostics();
    ASSERT_TRUE(agent.Stop()) << agent.Diagnostics();
    EXPECT_EQ(text, zvtest::ReadFile(agent.Database()));
    EXPECT_EQ(0644u, ModeOf(agent.Database()));
    // Nothing beside it either: no journal, nothing moved aside.
    for (const auto& name : FilesIn(agent.EngineDir())) {
        EXPECT_TRUE(name.rfind("jobdb.sqlite", 0) != 0 || name == "jobdb.sqlite") << name;
    }
    EXPECT_EQ(0u, agent.LogCount("Starting job engine scheduler"));
    EXPECT_EQ(0u, StartFailedReports(agent));
    EXPECT_TRUE(ProcessesIn(agent.folder.Path("")).empty());
}

}  // namespace
