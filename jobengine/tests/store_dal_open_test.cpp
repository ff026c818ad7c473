// Opening the job database: a private file (also its WAL and shared-memory
// files), both tables and the key-check table, WAL with synchronous FULL,
// the busy time-out, the key request, reopening, a damaged database moved
// aside, a file that is no database left alone, and a path that cannot be
// opened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "jobengine/agent/JobEngineConfiguration.h"
#include "jobengine/store/ScheduledJobDAL.h"
#include "store_test_support.h"

namespace {

using storetest::RunSqlite;

unsigned ModeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 01000;  // missing
    return st.st_mode & 07777;
}

class StoreOpen : public storetest::StoreFixture {};

TEST_F(StoreOpen, FreshPathMakesPrivateFilesBothTablesWalAndOneKeyRequest) {
    JobEngine::JobEngineConfiguration::instance().set_endpoint("agent-endpoint-7");
    const mode_t old = ::umask(022);
    ASSERT_TRUE(OpenStore());
    ::umask(old);

    EXPECT_EQ(0600u, ModeOf(db));
    EXPECT_EQ(0600u, ModeOf(db + "-wal"));
    EXPECT_EQ(0600u, ModeOf(db + "-shm"));
    EXPECT_EQ("JobResults\nKeyCheck\nScheduledJobs",
              RunSqlite(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;"));
    EXPECT_EQ("wal", RunSqlite(db, "PRAGMA journal_mode;"));
    EXPECT_TRUE(HasLine("job database opened: journal_mode [wal], synchronous [2]"));
    EXPECT_EQ(JobEngine::ScheduledJobStore::kStateOpen, store->GetState());

    const auto sent = requests.Sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("GetAgentConfigData", sent[0].type);
    EXPECT_EQ("AgentService", sent[0].recipient);
    EXPECT_EQ("JobEngine", sent[0].sender);
    EXPECT_EQ("agent-endpoint-7", sent[0].source);
    EXPECT_EQ("agent-endpoint-7", sent[0].target);
    EXPECT_EQ(R"({"PluginDataSec":["EbtCoqxjr_8d1521g89k7m"]})", sent[0].data);
}

// Another thread can use the store while the key request is being sent:
// the send runs without the store's lock.
TEST_F(StoreOpen, KeyRequestLeavesWithoutTheStoreLock) {
    bool otherThreadGotThrough = false;
    // Kept beyond the send, so that a send under the lock fails the test
    // instead of waiting for a thread that waits for that lock.
    std::future<int> other;
    auto previous = JobEngine::SetRequestSender([&](ywAsyncRpcCommon::AgentMessage_t&) {
        other = std::async(std::launch::async, [&] { return store->GetState(); });
        otherThreadGotThrough =
            other.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    });
    const bool opened = OpenStore();
    JobEngine::SetRequestSender(previous);
    EXPECT_TRUE(opened);
    EXPECT_TRUE(otherThreadGotThrough);
}

TEST_F(StoreOpen, ExistingFileLosesGroupAndOtherBits) {
    // A database of the engine's (one of its tables) with a table beside.
    RunSqlite(db, "CREATE TABLE KeyCheck(Id, Value); CREATE TABLE other(x);");
    ASSERT_EQ(0, ::chmod(db.c_str(), 0664));
    ASSERT_TRUE(OpenStore());
    EXPECT_EQ(0600u, ModeOf(db));
    EXPECT_EQ("other", RunSqlite(db, "SELECT name FROM sqlite_master WHERE name='other';"));
}

// A damaged database (one that begins with the SQLite header) is moved
// aside with its journal and a time stamp in its name, a fresh database
// takes its place, and the server is told once; the next open finds the
// fresh one intact.
TEST_F(StoreOpen, ADamagedFileIsMovedAsideAndAFreshDatabaseMade) {
    struct Case {
        const char* name;
        std::function<void()> damage;
        const char* reason;
    } cases[] = {
        {"the SQLite header over junk",
         [&] {
             zvtest::WriteFile(db, std::string("SQLite format 3", 16) + std::string(8192, 't'));
         },
         "file is not a database"},
        {"a page overwritten",
         [&] {
             RunSqlite(db,
                       "CREATE TABLE t(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 "
                       "FROM n WHERE i < 2000) INSERT INTO t SELECT randomblob(200) FROM n;");
             const int fd = ::open(db.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             const std::string junk(4096, 'x');
             ASSERT_EQ(static_cast<ssize_t>(junk.size()),
                       ::pwrite(fd, junk.data(), junk.size(), 8192));
             ::close(fd);
         },
         "] is damaged: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::filesystem::remove_all(folder.path());
        boost::filesystem::create_directories(folder.path());
        zvtest::ClearLog();
        ASSERT_NO_FATAL_FAILURE(c.damage());
        const std::string before = zvtest::ReadFile(db);
        const std::size_t sent = requests.Sent().size();

        store = std::make_unique<JobEngine::ScheduledJobStore>();
        ASSERT_TRUE(store->SetSecret(storetest::kKeyA));
        ASSERT_TRUE(OpenStore());
        std::string moved;
        for (boost::filesystem::directory_iterator it(folder.path()), end; it != end; ++it) {
            const std::string name = it->path().filename().string();
            if (name.rfind("jobs.db.damaged-", 0) == 0 && name.find('-', 16) == std::string::npos) {
                moved = it->path().string();
            }
        }
        ASSERT_FALSE(moved.empty());
        // jobs.db.damaged-YYYYMMDDTHHMMSSZ, the damaged bytes as they were.
        EXPECT_EQ(32u, boost::filesystem::path(moved).filename().string().size());
        EXPECT_EQ(before, zvtest::ReadFile(moved));
        EXPECT_TRUE(HasLine("and a new one is made: its jobs and results are lost"));
        EXPECT_TRUE(HasLine(c.reason));
        EXPECT_TRUE(store->AddJob(zv::uuid::Generate(), storetest::MakeJob()));
        EXPECT_EQ("ok", RunSqlite(db, "PRAGMA integrity_check;"));

        const auto requestsNow = requests.Sent();
        ASSERT_EQ(sent + 2, requestsNow.size());
        const auto& report = requestsNow[sent];
        EXPECT_EQ("PluginStartFailed", report.type);
        EXPECT_EQ("ZUR", report.recipient);
        EXPECT_NE(std::string::npos, report.data.find(R"({"id":"JobEngine","failureCount":1,)"));
        EXPECT_NE(std::string::npos, report.data.find(moved));
        EXPECT_EQ("GetAgentConfigData", requestsNow[sent + 1].type);

        // Told once: the fresh file opens as it is.
        store->Close();
        ASSERT_TRUE(OpenStore());
        EXPECT_EQ(sent + 3, requests.Sent().size());
        EXPECT_EQ(1u, store->EnumerateScheduledJobs().size());
    }
}

// Names in the folder beside the database file's own.
std::vector<std::string> NamesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (boost::filesystem::directory_iterator it(folder), end; it != end; ++it) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A file at the path that is neither empty nor begins as an SQLite database
// (a "db_filepath" that names someone else's file) is not the engine's: the
// open fails with one line naming the path and why, and the file keeps its
// bytes and its mode, with nothing made beside it.
TEST_F(StoreOpen, AFileThatIsNoDatabaseIsLeftAsItIsAndTheOpenFails) {
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"text", std::string(8192, 't')},
        {"a copy of a password file",
         "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"},
        {"shorter than the SQLite header", "SQLite format"},
        {"the header without its NUL", std::string("SQLite format 3 and then some text")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::filesystem::remove_all(folder.path());
        boost::filesystem::create_directories(folder.path());
        zvtest::ClearLog();
        zvtest::WriteFile(db, c.bytes);
        ASSERT_EQ(0, ::chmod(db.c_str(), 0644));
        const std::size_t sent = requests.Sent().size();

        store = std::make_unique<JobEngine::ScheduledJobStore>();
        EXPECT_FALSE(OpenStore());
        EXPECT_EQ(1u, zvtest::LinesContaining("Failed to open " + db +
                                              ": the file there is no SQLite database (it does "
                                              "not begin with the SQLite header), so it is not "
                                              "the job database; it is left as it is")
                          .size());
        EXPECT_FALSE(HasLine("moved to"));
        EXPECT_EQ(JobEngine::ScheduledJobStore::kStateClosed, store->GetState());
        EXPECT_EQ(c.bytes, zvtest::ReadFile(db));
        EXPECT_EQ(0644u, ModeOf(db));
        EXPECT_EQ(std::vector<std::string>{"jobs.db"}, NamesIn(folder.path().string()));
        EXPECT_EQ(sent, requests.Sent().size());
    }
}

// A readable SQLite database without any of the engine's tables, that holds
// tables of its own, is another program's (a "db_filepath" naming it by
// mistake): the open fails naming it, and its bytes, mode and journal stay
// as they were. A folder at the path fails the open as well.
TEST_F(StoreOpen, AnotherProgramsDatabaseOrAFolderIsLeftAsItIsAndTheOpenFails) {
    RunSqlite(db, "CREATE TABLE places(url TEXT); INSERT INTO places VALUES('x');");
    ASSERT_EQ(0, ::chmod(db.c_str(), 0644));
    const std::string bytes = zvtest::ReadFile(db);
    store = std::make_unique<JobEngine::ScheduledJobStore>();
    EXPECT_FALSE(OpenStore());
    EXPECT_EQ(1u, zvtest::LinesContaining("Failed to open " + db +
                                          ": the SQLite database there holds none of the job "
                                          "database's tables, so it is another program's")
                      .size());
    EXPECT_TRUE(bytes == zvtest::ReadFile(db)) << "the database was changed";
    EXPECT_EQ(0644u, ModeOf(db));
    EXPECT_EQ(std::vector<std::string>{"jobs.db"}, NamesIn(folder.path().string()));

    ASSERT_EQ(0, ::unlink(db.c_str()));
    ASSERT_EQ(0, ::mkdir(db.c_str(), 0755));
    zvtest::ClearLog();
    store = std::make_unique<JobEngine::ScheduledJobStore>();
    EXPECT_FALSE(OpenStore());
    EXPECT_TRUE(
        HasLine("Failed to open " + db + ": a folder is there, so it is not the job database"));
    EXPECT_FALSE(HasLine("moved to"));
    EXPECT_EQ(0755u, ModeOf(db));
    EXPECT_EQ(std::vector<std::string>{"jobs.db"}, NamesIn(folder.path().string()));
    EXPECT_TRUE(requests.Sent().empty());
}

// An empty file is a database not yet written (a start that ended before
// SQLite wrote to the file it had made): it becomes the database in place,
// for its owner only, with nothing moved aside or reported.
TEST_F(StoreOpen, AnEmptyFileBecomesTheDatabaseInPlace) {
    zvtest::WriteFile(db, "");
    ASSERT_EQ(0, ::chmod(db.c_str(), 0644));
    ASSERT_TRUE(OpenStore());
    EXPECT_EQ(0600u, ModeOf(db));
    EXPECT_EQ("ok", RunSqlite(db, "PRAGMA integrity_check;"));
    for (const auto& name : NamesIn(folder.path().string())) {
        EXPECT_EQ(std::string::npos, name.find(".damaged-")) << name;
    }
    const auto sent = requests.Sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("GetAgentConfigData", sent[0].type);
}

TEST_F(StoreOpen, ReopeningKeepsRowsAndSetsEachCount) {
    ASSERT_TRUE(OpenStore());
    const auto id = zv::uuid::Generate();
    ASSERT_TRUE(store->AddJob(id, storetest::MakeJob()));
    ASSERT_TRUE(store->AddJobResult(storetest::MakeResult()));
    ASSERT_TRUE(store->AddJobResult(storetest::MakeResult()));
    store->Close();

    storetest::CounterRecorder counters;
    JobEngine::ScheduledJobStore reopened;
    ASSERT_TRUE(reopened.SetSecret(storetest::kKeyA));
    ASSERT_TRUE(reopened.Open(db, true, false));
    EXPECT_EQ((std::vector<std::string>{"Added", "Deleted", "Updated", "Queried", "Count"}),
              counters.Names());
    EXPECT_EQ((std::vector<std::string>{
                  "Inc Zorvik: Scheduled Jobs/Queried 1", "Set Zorvik: Scheduled Jobs/Count 1",
                  "Inc Zorvik: Job Results/Queried 1", "Set Zorvik: Job Results/Count 2"}),
              counters.Take());
    const auto found = reopened.FindJobByJobId(id);
    ASSERT_TRUE(found);
    EXPECT_EQ("notify@example", found->job.NotificationAddress);
    EXPECT_EQ(2u, reopened.EnumerateJobResults().size());
}

TEST_F(StoreOpen, PathInMissingFolderFailsWithSqliteText) {
    const std::string path = folder.str("missing") + "/jobs.db";
    EXPECT_FALSE(store->Open(path, false, false));
    EXPECT_TRUE(HasLine("Failed to open " + path + ": unable to open database file"));
    EXPECT_EQ(JobEngine::ScheduledJobStore::kStateClosed, store->GetState());
    EXPECT_TRUE(requests.Sent().empty());
}

// A symbolic link at the path is never followed: the open fails as any
// other, and the link's target is neither made nor opened (so its mode,
// which the private-file step cannot set through a link, never matters).
TEST_F(StoreOpen, LinkAtThePathFailsTheOpenAndLeavesItsTargetAlone) {
    const std::string target = folder.str("elsewhere.db");
    const std::string text = "root:x:0:0:root:/root:/bin/bash\n";
    enum Target { kMissing, kDatabase, kText };
    for (const Target kind : {kMissing, kDatabase, kText}) {
        const bool targetExists = kind != kMissing;
        SCOPED_TRACE(kind == kMissing    ? "dangling link"
                     : kind == kDatabase ? "link to a database"
                                         : "link to text");
        ::unlink(target.c_str());
        ::unlink(db.c_str());
        if (kind == kDatabase) RunSqlite(target, "CREATE TABLE other(x);");
        if (kind == kText) zvtest::WriteFile(target, text);
        if (targetExists) {
            ASSERT_EQ(0, ::chmod(target.c_str(), 0644));
        }
        ASSERT_EQ(0, ::symlink(target.c_str(), db.c_str()));
        zvtest::ClearLog();
        const mode_t old = ::umask(022);
        EXPECT_FALSE(OpenStore());
        ::umask(old);
        EXPECT_TRUE(HasLine("Failed to open " + db +
                            ": a link is there, which the engine does not follow"));
        EXPECT_EQ(JobEngine::ScheduledJobStore::kStateClosed, store->GetState());
        if (targetExists) {
            EXPECT_EQ(0644u, ModeOf(target));
            if (kind == kDatabase) {
                EXPECT_EQ("other", RunSqlite(target, "SELECT name FROM sqlite_master;"));
            } else {
                EXPECT_EQ(text, zvtest::ReadFile(target));
            }
            // The link itself stays where it was, not moved aside.
            EXPECT_EQ((std::vector<std::string>{"elsewhere.db", "jobs.db"}),
                      NamesIn(folder.path().string()));
        } else {
            EXPECT_EQ(01000u, ModeOf(target)) << "the target was created";
        }
    }
    EXPECT_TRUE(requests.Sent().empty());
}

// A FIFO at the path: the private-file step must not wait for a writer
// (the store's lock is held); the open fails at once, naming it.
TEST_F(StoreOpen, FifoAtThePathFailsTheOpenAtOnce) {
    ASSERT_EQ(0, ::mkfifo(db.c_str(), 0600));
    auto opened = std::async(std::launch::async, [&] { return OpenStore(); });
    const bool returned = opened.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    if (!returned) {
        // Data in the FIFO lets a blocked read return, so that the test ends.
        const int writer = ::open(db.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        const std::string zeros(4096, '\0');
        while (opened.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            if (writer >= 0 && ::write(writer, zeros.data(), zeros.size()) < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        if (writer >= 0) ::close(writer);
    }
    EXPECT_TRUE(returned) << "the open waited on the FIFO";
    EXPECT_FALSE(opened.get());
    EXPECT_TRUE(HasLine("Failed to open " + db + ": no regular file is there"));
    EXPECT_TRUE(requests.Sent().empty());
}

// With another connection reading the file in the rollback journal, SQLite
// cannot switch it to WAL: the store says so and goes on in that journal.
TEST_F(StoreOpen, WalUnavailableFallsBackToTheRollbackJournalWithAWarning) {
    ASSERT_TRUE(OpenStore());
    store->Close();
    ASSERT_EQ("delete", RunSqlite(db, "PRAGMA journal_mode=DELETE;"));
    storetest::SqliteShell reader(db, "BEGIN; SELECT count(*) FROM JobResults;");
    JobEngine::ScheduledJobDAL::SetBusyTimeoutForTests(100);

    JobEngine::ScheduledJobStore again;
    ASSERT_TRUE(again.Open(db, false, false));
    EXPECT_TRUE(HasLine("journal mode WAL not available, using [delete]"));
    EXPECT_TRUE(HasLine("job database opened: journal_mode [delete], synchronous [2]"));
    reader.End();
}

// The trace shows each statement with its parameters, never the values
// bound to them.
TEST_F(StoreOpen, TraceLogsStatementsWithoutTheirValues) {
    ASSERT_TRUE(OpenStore(false, true));
    ASSERT_TRUE(store->AddJobResult(storetest::MakeResult("SECRET-RESULT")));
    EXPECT_TRUE(
        HasLine("INSERT INTO JobResults ( ExecId, JobId, CreationTime, ResultTTL, "
                "Results ) VALUES ( @ExecId, @JobId, @CreationTime, @ResultTTL, "
                "@Results );"));
    EXPECT_FALSE(HasLine("SECRET-RESULT"));
}

}  // namespace
