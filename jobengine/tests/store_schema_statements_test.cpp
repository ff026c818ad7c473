// The SQL texts of the job database: every statement of both tables byte for
// byte, the builders' edge cases on a small table, what SQLite makes of the
// creation statements, and the once-only build of each cached text.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "jobengine/store/JobSchema.h"
#include "jobengine/store/ResultSchema.h"
#include "jobengine/store/SchemaBase.h"
#include "jobengine/tests/program_output.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace {

using JobEngine::FieldSchema;
using JobEngine::JobSchema;
using JobEngine::ResultSchema;
using JobEngine::SchemaFields;

struct StatementCase {
    const char* name;
    std::string (*text)();
    const char* expected;
};

JobSchema& Jobs() {
    static JobSchema schema;
    return schema;
}

ResultSchema& Results() {
    static ResultSchema schema;
    return schema;
}

const StatementCase kStatements[] = {
    {"jobs create", [] { return Jobs().CreateTableSQL(); },
     "CREATE TABLE IF NOT EXISTS ScheduledJobs ( JobID TEXT PRIMARY KEY NOT NULL, Namespace TEXT "
     "NOT NULL, Start DATETIME DEFAULT NULL, End DATETIME DEFAULT NULL, Frequency INTEGER NOT "
     "NULL, "
     "JobDescription TEXT NOT NULL, NotificationAddress TEXT NOT NULL, State TEXT DEFAULT NULL, "
     "OneShot BOOLEAN DEFAULT FALSE, Delay INTEGER DEFAULT 0, CronExpression TEXT DEFAULT NULL, "
     "RunOnce BOOLEAN DEFAULT FALSE, TimeZone TEXT DEFAULT NULL, LastExecution DATETIME DEFAULT "
     "NULL, NextExecution DATETIME DEFAULT NULL);"},
    {"jobs drop", [] { return Jobs().DropTableSQL(); }, "DROP TABLE IF EXISTS ScheduledJobs;"},
    {"jobs insert", [] { return Jobs().InsertRecordSQL(); },
     "INSERT INTO ScheduledJobs ( JobID, Namespace, Start, End, Frequency, JobDescription, "
     "NotificationAddress, State, OneShot, Delay, CronExpression, RunOnce, TimeZone, "
     "LastExecution, NextExecution ) VALUES ( @JobID, @Namespace, @Start, @End, @Frequency, "
     "@JobDescription, @NotificationAddress, @State, @OneShot, @Delay, @CronExpression, @RunOnce, "
     "@TimeZone, @LastExecution, @NextExecution );"},
    {"jobs delete", [] { return Jobs().DeleteRecordSQL(); },
     "DELETE FROM ScheduledJobs WHERE JobID = @JobID;"},
    {"jobs update", [] { return Jobs().UpdateRecordSQL(); },
     "UPDATE ScheduledJobs SET JobID = @JobID, Namespace = @Namespace, Start = @Start, End = @End, "
     "Frequency = @Frequency, JobDescription = @JobDescription, NotificationAddress = "
     "@NotificationAddress, State = @State, OneShot = @OneShot, Delay = @Delay, CronExpression = "
     "@CronExpression, RunOnce = @RunOnce, TimeZone = @TimeZone, LastExecution = @LastExecution, "
     "NextExecution = @NextExecution WHERE JobID = @JobID;"},
    {"jobs select all", [] { return Jobs().SelectRecordsSQL(); },
     "SELECT JobID, Namespace, Start, End, Frequency, JobDescription, NotificationAddress, State, "
     "OneShot, Delay, CronExpression, RunOnce, TimeZone, LastExecution, NextExecution FROM "
     "ScheduledJobs;"},
    {"jobs select one", [] { return Jobs().SelectRecordSQL(); },
     "SELECT * FROM ScheduledJobs WHERE JobID = @JobID;"},
    {"jobs count", [] { return Jobs().CountRecordsSQL(); }, "SELECT count(*) FROM ScheduledJobs;"},
    {"jobs delete namespace", [] { return Jobs().DeleteByNamespaceSQL(); },
     "DELETE FROM ScheduledJobs WHERE Namespace = @Namespace;"},
    {"jobs update schedule", [] { return Jobs().UpdateScheduleSQL(); },
     "UPDATE ScheduledJobs SET Namespace = @Namespace, Start = @Start, End = @End, Frequency = "
     "@Frequency, JobDescription = @JobDescription, NotificationAddress = @NotificationAddress, "
     "State = @State, OneShot = @OneShot, Delay = @Delay, CronExpression = @CronExpression, "
     "RunOnce "
     "= @RunOnce, TimeZone = @TimeZone WHERE JobID = @JobID;"},
    {"jobs update execution", [] { return Jobs().UpdateExecutionSQL(); },
     "UPDATE ScheduledJobs SET LastExecution = @LastExecution, NextExecution = @NextExecution "
     "WHERE JobID = @JobID;"},
    {"jobs next execution", [] { return Jobs().NextExecutionSQL(); },
     "SELECT * FROM ScheduledJobs WHERE NextExecution >= @NextExecution AND NextExecution > "
     "LastExecution AND OneShot = 0 ORDER BY NextExecution LIMIT 1;"},
    {"results create", [] { return Results().CreateTableSQL(); },
     "CREATE TABLE IF NOT EXISTS JobResults ( ExecId TEXT PRIMARY KEY NOT NULL, JobId TEXT NOT "
     "NULL, CreationTime DATETIME NOT NULL, ResultTTL TEXT DEFAULT NULL, Results TEXT DEFAULT "
     "NULL);"},
    {"results drop", [] { return Results().DropTableSQL(); }, "DROP TABLE IF EXISTS JobResults;"},
    {"results insert", [] { return Results().InsertRecordSQL(); },
     "INSERT INTO JobResults ( ExecId, JobId, CreationTime, ResultTTL, Results ) VALUES ( @ExecId, "
     "@JobId, @CreationTime, @ResultTTL, @Results );"},
    {"results delete", [] { return Results().DeleteRecordSQL(); },
     "DELETE FROM JobResults WHERE ExecId = @ExecId;"},
    {"results update", [] { return Results().UpdateRecordSQL(); },
     "UPDATE JobResults SET ExecId = @ExecId, JobId = @JobId, CreationTime = @CreationTime, "
     "ResultTTL = @ResultTTL, Results = @Results WHERE ExecId = @ExecId;"},
    {"results select all", [] { return Results().SelectRecordsSQL(); },
     "SELECT ExecId, JobId, CreationTime, ResultTTL, Results FROM JobResults;"},
    {"results select one", [] { return Results().SelectRecordSQL(); },
     "SELECT * FROM JobResults WHERE ExecId = @ExecId;"},
    {"results count", [] { return Results().CountRecordsSQL(); },
     "SELECT count(*) FROM JobResults;"},
    {"jobs table", [] { return Jobs().TableName(); }, "ScheduledJobs"},
    {"jobs key", [] { return Jobs().KeyField().name; }, "JobID"},
    {"jobs category", [] { return std::string(Jobs().CounterCategory()); },
     "Zorvik: Scheduled Jobs"},
    {"results table", [] { return Results().TableName(); }, "JobResults"},
    {"results key", [] { return Results().KeyField().name; }, "ExecId"},
    {"results category", [] { return std::string(Results().CounterCategory()); },
     "Zorvik: Job Results"},
};

TEST(SchemaStatements, EveryTextIsExact) {
    for (const auto& c : kStatements) EXPECT_EQ(c.text(), c.expected) << c.name;
}

TEST(SchemaStatements, FieldIndicesCountFromZeroPerTable) {
    const auto check = [](const SchemaFields& fields, std::size_t size) {
        ASSERT_EQ(fields.size(), size);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            EXPECT_EQ(fields[i].get().index, static_cast<std::int32_t>(i)) << fields[i].get().name;
            EXPECT_EQ(fields[i].get().parameter, "@" + fields[i].get().name);
        }
    };
    check(Jobs().Fields(), 15);
    check(Results().Fields(), 5);
}

// A table of its own for the builders' edge cases.
std::int32_t gEdgeFieldIndex = 0;
const FieldSchema kEdgeFirst(gEdgeFieldIndex, "First", "TEXT PRIMARY KEY NOT NULL");
const FieldSchema kEdgeSecond(gEdgeFieldIndex, "Second", "INTEGER");
const FieldSchema kEdgeThird(gEdgeFieldIndex, "Third", "TEXT");
// Not in the table; named like one of its columns, but a different record.
std::int32_t gStrayFieldIndex = 0;
const FieldSchema kStraySecond(gStrayFieldIndex, "Second", "INTEGER");

class EdgeSchema : public JobEngine::SchemaBase {
public:
    explicit EdgeSchema(SchemaFields fields) : m_fields(std::move(fields)) {}
    const std::string& TableName() const override { return m_name; }
    const SchemaFields& Fields() const override { return m_fields; }
    const FieldSchema& KeyField() const override { return m_fields.front(); }
    const char* CounterCategory() const override { return "edge"; }
    const std::string& CreateTableSQL() const override { return m_unused; }
    const std::string& DropTableSQL() const override { return m_unused; }
    const std::string& InsertRecordSQL() const override { return m_unused; }
    const std::string& DeleteRecordSQL() const override { return m_unused; }
    const std::string& UpdateRecordSQL() const override { return m_unused; }
    const std::string& SelectRecordsSQL() const override { return m_unused; }
    const std::string& SelectRecordSQL() const override { return m_unused; }
    const std::string& CountRecordsSQL() const override { return m_unused; }

private:
    std::string m_name = "Edge";
    std::string m_unused;
    SchemaFields m_fields;
};

TEST(SchemaBuilders, OneFieldListHasNoSeparator) {
    const EdgeSchema one(SchemaFields{kEdgeFirst});
    EXPECT_EQ(one._mkCreateTableSQL(),
              "CREATE TABLE IF NOT EXISTS Edge ( First TEXT PRIMARY KEY NOT NULL);");
    EXPECT_EQ(one._mkInsertRecordSQL(), "INSERT INTO Edge ( First ) VALUES ( @First );");
    EXPECT_EQ(one._mkUpdateRecordSQL(), "UPDATE Edge SET First = @First WHERE First = @First;");
    EXPECT_EQ(one._mkSelectRecordsSQL(), "SELECT First FROM Edge;");
    EXPECT_EQ(one._mkDeleteRecordSQL(), "DELETE FROM Edge WHERE First = @First;");
    EXPECT_EQ(one._mkSelectRecordSQL(), "SELECT * FROM Edge WHERE First = @First;");
}

TEST(SchemaBuilders, UpdateSkipsExcludedFieldsByIdentity) {
    const EdgeSchema edge(SchemaFields{kEdgeFirst, kEdgeSecond, kEdgeThird});
    const SchemaFields all{kEdgeFirst, kEdgeSecond, kEdgeThird};
    struct {
        SchemaFields exclude;
        const char* expected;
    } cases[] = {
        // The first appended field has no leading separator.
        {{kEdgeFirst, kEdgeSecond}, "UPDATE Edge SET Third = @Third WHERE First = @First;"},
        {{kEdgeSecond}, "UPDATE Edge SET First = @First, Third = @Third WHERE First = @First;"},
        // A record that is not in the list changes nothing, whatever its name.
        {{kStraySecond},
         "UPDATE Edge SET First = @First, Second = @Second, Third = @Third WHERE First = @First;"},
        {{},
         "UPDATE Edge SET First = @First, Second = @Second, Third = @Third WHERE First = @First;"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(edge._mkUpdateRecordSQL(all, kEdgeFirst, c.exclude), c.expected);
    }
    EXPECT_EQ(edge._mkUpdateRecordSQL(SchemaFields{kEdgeThird}),
              "UPDATE Edge SET Third = @Third WHERE First = @First;");
    EXPECT_EQ(edge._mkDeleteRecordSQL(kEdgeThird), "DELETE FROM Edge WHERE Third = @Third;");
    EXPECT_EQ(edge._mkSelectRecordsSQL(SchemaFields{kEdgeThird, kEdgeFirst}),
              "SELECT Third, First FROM Edge;");
}

// The database file made by running both creation statements; inspected
// with the sqlite3 program.
class SchemaInSqlite : public ::testing::Test {
protected:
    void SetUp() override {
        path = folder.str("jobs.db");
        const auto made = jobengine_test::RunProgram(
            {"sqlite3", path, Jobs().CreateTableSQL() + Results().CreateTableSQL()});
        ASSERT_TRUE(made.started);
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    zvtest::TempFolder folder{"zv-jschema"};
    std::string path;
};

TEST_F(SchemaInSqlite, SchemaShowsBothTablesWithoutIfNotExists) {
    const auto shown = jobengine_test::RunProgram({"sqlite3", path, ".schema"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    const std::string jobs = Jobs().CreateTableSQL();
    const std::string results = Results().CreateTableSQL();
    const std::string prefix = "IF NOT EXISTS ";
    EXPECT_EQ(shown.out, jobs.substr(0, 13) + jobs.substr(13 + prefix.size()) + "\n" +
                             results.substr(0, 13) + results.substr(13 + prefix.size()) + "\n");
}

TEST_F(SchemaInSqlite, TableInfoListsTheColumnsInOrder) {
    const auto info =
        jobengine_test::RunProgram({"sqlite3", path, "PRAGMA table_info(ScheduledJobs);"});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    EXPECT_EQ(info.out,
              "0|JobID|TEXT|1||1\n"
              "1|Namespace|TEXT|1||0\n"
              "2|Start|DATETIME|0|NULL|0\n"
              "3|End|DATETIME|0|NULL|0\n"
              "4|Frequency|INTEGER|1||0\n"
              "5|JobDescription|TEXT|1||0\n"
              "6|NotificationAddress|TEXT|1||0\n"
              "7|State|TEXT|0|NULL|0\n"
              "8|OneShot|BOOLEAN|0|FALSE|0\n"
              "9|Delay|INTEGER|0|0|0\n"
              "10|CronExpression|TEXT|0|NULL|0\n"
              "11|RunOnce|BOOLEAN|0|FALSE|0\n"
              "12|TimeZone|TEXT|0|NULL|0\n"
              "13|LastExecution|DATETIME|0|NULL|0\n"
              "14|NextExecution|DATETIME|0|NULL|0\n");
}

// Every thread waits until all have started, then asks for the texts; 0
// when all saw the same texts and each update text was built once.
int BuildTextsConcurrently() {
    zvtest::StartLogCapture();
    JobSchema jobs;
    ResultSchema results;
    const JobEngine::SchemaBase* schemas[] = {&jobs, &results};
    constexpr int kThreads = 8;
    std::atomic<int> waiting{kThreads};
    std::vector<std::vector<const std::string*>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            --waiting;
            while (waiting.load() > 0) std::this_thread::yield();
            for (const auto* schema : schemas) {
                seen[t].push_back(&schema->CreateTableSQL());
                seen[t].push_back(&schema->UpdateRecordSQL());
                seen[t].push_back(&schema->InsertRecordSQL());
                seen[t].push_back(&schema->SelectRecordsSQL());
            }
            seen[t].push_back(&jobs.UpdateScheduleSQL());
            seen[t].push_back(&jobs.UpdateExecutionSQL());
        });
    }
    for (auto& thread : threads) thread.join();
    bool same = true;
    for (const auto& list : seen) same = same && list == seen[0];
    // Each update builder logs the text it built, so one line per update
    // statement shows that each was built exactly once.
    const std::size_t built = zvtest::LinesContaining("UPDATE ").size();
    return same && built == 4 ? 0 : 1;
}

// Runs in a child process of its own, so the texts are not built yet when
// the threads start even when other tests ran first in this process.
TEST(SchemaStatementsDeathTest, ConcurrentFirstCallsBuildEachTextOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(BuildTextsConcurrently()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
