// The job engine program over the file at its database path: a damaged
// database is moved aside with a time stamp in its name, a fresh one made,
// the server told once, and the engine runs; a file that is no database at
// all is left exactly as it was and the engine does not start; a single
// damaged job under the database's own key is removed as damaged and the
// engine runs.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "jobengine_support.h"
#include "wait_until.h"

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

// Runs one statement on the database file with a connection that writes;
// SQLite's error text, empty on success.
std::string WriteSql(const std::string& path, const std::string& sql) {
    sqlite3* raw = nullptr;
    const int opened = ::sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, ::sqlite3_close);
    if (opened != SQLITE_OK) return raw ? ::sqlite3_errmsg(raw) : "cannot open";
    char* error = nullptr;
    if (::sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return "";
    const std::string text = error ? error : "error";
    ::sqlite3_free(error);
    return text;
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

// One character of the only stored job changed: the key still passes the
// database's key check, so the job is a damaged one, removed as such, and
// the engine starts and takes new jobs.
TEST(JobEngineDatabase, TheOnlyJobDamagedIsRemovedAndTheEngineRuns) {
    JobEngineAgent agent;
    pid_t engine = 0;
    ASSERT_NO_FATAL_FAILURE(StartToScheduler(agent, engine));
    const std::string id = AddedJobId(agent.Ask("AddJob", JobRequest(kEchoJobType, 59)));
    ASSERT_FALSE(id.empty()) << agent.Diagnostics();
    ASSERT_TRUE(agent.Stop()) << agent.Diagnostics();
    ASSERT_EQ(std::vector<std::string>{"1"}, agent.Query("SELECT count(*) FROM KeyCheck"));
    ASSERT_EQ("", WriteSql(agent.Database(),
                           "UPDATE ScheduledJobs SET JobDescription = substr(JobDescription, 1, "
                           "40) || (CASE substr(JobDescription, 41, 1) WHEN 'A' THEN 'B' ELSE 'A' "
                           "END) || substr(JobDescription, 42);"));

    agent.Start();
    ASSERT_TRUE(agent.WaitLog("Starting job engine scheduler", 2, 60s)) << agent.Diagnostics();
    EXPECT_TRUE(agent.WaitLog("removing unreadable job from db", 1, 30s)) << agent.Diagnostics();
    // The removal's transaction commits after that line, once the pass over
    // the stored jobs ends.
    EXPECT_TRUE(zvtest::WaitUntil(
        [&] {
            return agent.Query("SELECT count(*) FROM ScheduledJobs") ==
                   std::vector<std::string>{"0"};
        },
        30s))
        << agent.Diagnostics();
    EXPECT_EQ(0u, agent.LogCount("Wrong jobengine db key"));
    EXPECT_FALSE(AddedJobId(agent.Ask("AddJob", JobRequest(kEchoJobType, 59))).empty())
        << agent.Diagnostics();
    ASSERT_TRUE(agent.Stop()) << agent.Diagnostics();
}

}  // namespace
