// Jobs and results written through the schemas' binding into a real SQLite
// table and read back through their row readers: empty texts, the stored
// forms of times and ResultTTL, the two partial updates and the
// next-execution query.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "jobengine/records/JobDescription.h"
#include "jobengine/records/JobResultInfo.h"
#include "jobengine/records/ScheduledJobInfo.h"
#include "jobengine/store/SchemaBinding.h"
#include "jobengine/tests/program_output.h"
#include "jobengine/tests/schema_sqlite_fixture.h"

namespace {

using JobEngine::JobSchema;
using JobEngine::ScheduledJobInfo;
using jobengine_test::SqliteStatement;

ScheduledJobInfo SampleJob(const char* id) {
    ScheduledJobInfo info;
    info.JobID = zv::uuid::FromText(id);
    info.job.Start = 1700000000;
    info.job.End = 1800000000;
    info.job.Frequency = 3600;
    info.job.Job.JobNamespace = "ns";
    info.job.Job.JobType = "Script";
    info.job.Job.JobConfiguration = "cfg";
    info.job.NotificationAddress = "notify";
    info.job.IsOneShot = false;
    info.job.InitialWait = 7;
    info.job.RunOnce = true;
    info.LastExecution = 10;
    info.NextExecution = 20;
    return info;
}

class SchemaRows : public jobengine_test::SchemaDatabase {
protected:
    void SetUp() override {
        SchemaDatabase::SetUp();
        jobs.GenerateSecret(true);
    }

    void Insert(const ScheduledJobInfo& info) {
        const SqliteStatement insert = Prepare(jobs.InsertRecordSQL());
        jobs.BindRecord(insert.get(), info);
        Run(insert);
    }

    // The stored job, read with the select by key.
    ScheduledJobInfo Read(const ScheduledJobInfo& info) {
        const SqliteStatement select = Prepare(jobs.SelectRecordSQL());
        jobs.BindText(select.get(), JobSchema::Columns::JobID, zv::uuid::to_string(info.JobID));
        EXPECT_EQ(sqlite3_step(select.get()), SQLITE_ROW);
        const auto record = jobs.ReadRecord(select.get());
        return record ? *record : ScheduledJobInfo();
    }
};

TEST_F(SchemaRows, JobRoundTripKeepsEveryColumnAndEmptyTexts) {
    const ScheduledJobInfo info = SampleJob("0f0e0d0c-0b0a-4908-8706-050403020100");
    Insert(info);

    const SqliteStatement select = Prepare(jobs.SelectRecordSQL());
    jobs.BindText(select.get(), JobSchema::Columns::JobID, zv::uuid::to_string(info.JobID));
    ASSERT_EQ(sqlite3_step(select.get()), SQLITE_ROW);
    JobEngine::ScheduledJobRow row;
    jobs.ReadRow(select.get(), row);
    // Empty texts come back as empty texts, not as absent (NULL) ones.
    for (const auto& text : {row.State, row.CronExpression, row.TimeZone}) {
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, "");
    }
    EXPECT_EQ(row.JobID, "0f0e0d0c-0b0a-4908-8706-050403020100");
    EXPECT_EQ(row.Namespace, "ns");
    EXPECT_EQ(jobs.RecordIdText(select.get()), "JobId:0f0e0d0c-0b0a-4908-8706-050403020100");
    const ScheduledJobInfo back(row);

    EXPECT_EQ(back.JobID, info.JobID);
    EXPECT_EQ(back.job.Start, 1700000000);
    EXPECT_EQ(back.job.End, 1800000000);
    EXPECT_EQ(back.job.Frequency, 3600);
    EXPECT_EQ(JobEngine::JobDescription::to_json(back.job.Job).write(),
              JobEngine::JobDescription::to_json(info.job.Job).write());
    EXPECT_EQ(back.job.NotificationAddress, "notify");
    EXPECT_FALSE(back.job.IsOneShot);
    EXPECT_EQ(back.job.InitialWait, 7);
    EXPECT_TRUE(back.job.RunOnce);
    EXPECT_EQ(back.LastExecution, 10);
    EXPECT_EQ(back.NextExecution, 20);

    // Times and flags are stored as integers, never as texts.
    const auto stored = jobengine_test::RunProgram(
        {"sqlite3", path,
         "select typeof(Start), typeof(End), typeof(OneShot), OneShot, RunOnce, typeof(State), "
         "quote(State) from ScheduledJobs;"});
    EXPECT_EQ(stored.out, "integer|integer|integer|0|1|text|''\n") << stored.err;
}

TEST_F(SchemaRows, ResultTtlIsKeptAsTextAndReadAsNumber) {
    JobEngine::JobResultInfo result;
    result.ExecId = zv::uuid::FromText("11111111-2222-4333-8444-555555555555");
    result.JobId = zv::uuid::FromText("66666666-7777-4888-9999-aaaaaaaaaaaa");
    result.CreationTime = 1700000123;
    result.ResultTTL = 3600;
    result.Results = R"({"FinishedJobs":[]})";
    const SqliteStatement insert = Prepare(results.InsertRecordSQL());
    results.BindRecord(insert.get(), result, true);
    Run(insert);

    const auto stored = jobengine_test::RunProgram(
        {"sqlite3", path,
         "select ResultTTL, typeof(ResultTTL) from JobResults; select typeof(CreationTime) from "
         "JobResults;"});
    EXPECT_EQ(stored.out, "3600|text\ninteger\n") << stored.err;

    const SqliteStatement select = Prepare(results.SelectRecordSQL());
    JobEngine::schema_binding::BindText(select.get(), JobEngine::ResultSchema::Columns::ExecId,
                                        zv::uuid::to_string(result.ExecId));
    ASSERT_EQ(sqlite3_step(select.get()), SQLITE_ROW);
    EXPECT_EQ(results.RecordIdText(select.get()),
              "ExecId:11111111-2222-4333-8444-555555555555,JobId:"
              "66666666-7777-4888-9999-aaaaaaaaaaaa");
    const auto back = results.ReadRecord(select.get());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ExecId, result.ExecId);
    EXPECT_EQ(back->JobId, result.JobId);
    EXPECT_EQ(back->CreationTime, 1700000123);
    EXPECT_EQ(back->ResultTTL, 3600);
    EXPECT_EQ(back->Results, result.Results);
}

TEST_F(SchemaRows, ScheduleAndExecutionUpdatesLeaveEachOthersColumns) {
    const ScheduledJobInfo original = SampleJob("0f0e0d0c-0b0a-4908-8706-050403020100");
    Insert(original);

    // A schedule update from a record whose times changed too: the times
    // stay as stored.
    ScheduledJobInfo changed = original;
    changed.job.Frequency = 60;
    changed.job.NotificationAddress = "other";
    changed.job.State = "paused";
    changed.LastExecution = 111;
    changed.NextExecution = 222;
    {
        const SqliteStatement update = Prepare(jobs.UpdateScheduleSQL());
        jobs.BindSchedule(update.get(), changed.job);
        jobs.BindText(update.get(), JobSchema::Columns::JobID, zv::uuid::to_string(changed.JobID));
        Run(update);
    }
    ScheduledJobInfo stored = Read(original);
    EXPECT_EQ(stored.job.Frequency, 60);
    EXPECT_EQ(stored.job.NotificationAddress, "other");
    EXPECT_EQ(stored.job.State, "paused");
    EXPECT_EQ(stored.LastExecution, 10);
    EXPECT_EQ(stored.NextExecution, 20);

    // An execution update from a record whose schedule differs: only the
    // times change.
    ScheduledJobInfo executed = original;
    executed.LastExecution = 333;
    executed.NextExecution = 444;
    {
        const SqliteStatement update = Prepare(jobs.UpdateExecutionSQL());
        jobs.BindExecution(update.get(), executed);
        Run(update);
    }
    stored = Read(original);
    EXPECT_EQ(stored.LastExecution, 333);
    EXPECT_EQ(stored.NextExecution, 444);
    EXPECT_EQ(stored.job.Frequency, 60);
    EXPECT_EQ(stored.job.State, "paused");
}

TEST_F(SchemaRows, NextExecutionSkipsOneShotAndNotAfterLast) {
    struct Row {
        const char* id;
        bool oneShot;
        JobEngine::Datetime_t last;
        JobEngine::Datetime_t next;
    };
    const Row rows[] = {
        {"00000000-0000-4000-8000-000000000001", true, 0, 100},     // one-shot, earliest
        {"00000000-0000-4000-8000-000000000002", false, 150, 150},  // next not after last
        {"00000000-0000-4000-8000-000000000003", false, 200, 120},  // next before last
        {"00000000-0000-4000-8000-000000000004", false, 0, 90},     // before the floor
        {"00000000-0000-4000-8000-000000000005", false, 0, 300},
        {"00000000-0000-4000-8000-000000000006", false, 100, 180},  // the one
    };
    for (const auto& r : rows) {
        ScheduledJobInfo info = SampleJob(r.id);
        info.job.IsOneShot = r.oneShot;
        info.LastExecution = r.last;
        info.NextExecution = r.next;
        Insert(info);
    }
    struct {
        JobEngine::Datetime_t floor;
        const char* expected;  // null: no row
    } cases[] = {
        {95, "00000000-0000-4000-8000-000000000006"},
        {180, "00000000-0000-4000-8000-000000000006"},
        {181, "00000000-0000-4000-8000-000000000005"},
        {0, "00000000-0000-4000-8000-000000000004"},
        {301, nullptr},
    };
    for (const auto& c : cases) {
        const SqliteStatement next = Prepare(jobs.NextExecutionSQL());
        JobEngine::schema_binding::BindInt64(next.get(), JobSchema::Columns::NextExecution,
                                             c.floor);
        const int rc = sqlite3_step(next.get());
        if (c.expected == nullptr) {
            EXPECT_EQ(rc, SQLITE_DONE) << c.floor;
            continue;
        }
        ASSERT_EQ(rc, SQLITE_ROW) << c.floor;
        const auto record = jobs.ReadRecord(next.get());
        EXPECT_EQ(zv::uuid::to_string(record->JobID), c.expected) << c.floor;
    }
}

TEST_F(SchemaRows, IdentityTextsOfNullColumnsAndRefusedBinds) {
    const SqliteStatement nulls = Prepare("SELECT NULL, NULL;");
    ASSERT_EQ(sqlite3_step(nulls.get()), SQLITE_ROW);
    EXPECT_EQ(jobs.RecordIdText(nulls.get()), "JobId:???");
    EXPECT_EQ(results.RecordIdText(nulls.get()), "ExecId:???,JobId:???");

    // A parameter the statement does not have is an error, not a value lost.
    const SqliteStatement count = Prepare(jobs.CountRecordsSQL());
    try {
        jobs.BindText(count.get(), JobSchema::Columns::Namespace, "ns");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "binding @Namespace failed: column index out of range");
    }
}

}  // namespace
