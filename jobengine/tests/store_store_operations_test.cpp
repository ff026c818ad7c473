// The store's job and result operations: a duplicate id, the existence
// check, rows that cannot be read back, operations on a store that is not
// open, and the counters each operation changes.
#include <boost/filesystem.hpp>
#include <functional>
#include <string>
#include <vector>

#include "jobengine/records/JobDescription.h"
#include "jobengine/store/SchedulerSQLException.h"
#include "store_test_support.h"

namespace {

using JobEngine::DALStatus;
using storetest::MakeJob;
using storetest::MakeResult;
using storetest::RunSqlite;

class StoreOperations : public storetest::StoreFixture {};

TEST_F(StoreOperations, AddingAStoredIdFailsAndLeavesTheRow) {
    ASSERT_TRUE(OpenStore());
    const auto id = zv::uuid::Generate();
    ASSERT_TRUE(store->AddJob(id, MakeJob("first")));
    EXPECT_FALSE(store->AddJob(id, MakeJob("second")));
    EXPECT_TRUE(HasLine("UNIQUE constraint failed: ScheduledJobs.JobID"));
    const auto found = store->FindJobByJobId(id);
    ASSERT_TRUE(found);
    EXPECT_EQ("first", found->job.NotificationAddress);

    const auto result = MakeResult();
    ASSERT_TRUE(store->AddJobResult(result));
    EXPECT_FALSE(store->AddJobResult(result));
}

// A large result does not leave a journal of its size behind; a small one
// leaves the journal to SQLite.
TEST_F(StoreOperations, ALargeResultIsCheckpointedOutOfTheJournal) {
    ASSERT_TRUE(OpenStore());
    const std::string wal = db + "-wal";
    ASSERT_TRUE(store->AddJobResult(MakeResult("small")));
    EXPECT_GT(boost::filesystem::file_size(wal), 0u);
    auto large = MakeResult(std::string(4u * 1024 * 1024, 'r'));
    ASSERT_TRUE(store->AddJobResult(large));
    EXPECT_EQ(boost::filesystem::file_size(wal), 0u);
    large.Results.append(std::string(1024 * 1024, 's'));
    ASSERT_EQ(store->UpdateJobResult(large).code, 0);
    EXPECT_EQ(boost::filesystem::file_size(wal), 0u);
    EXPECT_EQ(store->FindJobResult(large.ExecId)->Results, large.Results);
}

TEST_F(StoreOperations, ExistenceCheckAnswersNotFoundOnlyWhenAsked) {
    ASSERT_TRUE(OpenStore());
    const auto missing = zv::uuid::Generate();
    const std::string notFound = "Job id: " + zv::uuid::to_string(missing) + " not found.";
    struct Case {
        const char* name;
        std::function<DALStatus()> run;
        int code;
        std::string message;
    } cases[] = {
        {"remove checked", [&] { return store->RemoveJob(missing, true); }, 1, notFound},
        {"update checked", [&] { return store->UpdateScheduledJob(missing, MakeJob(), true); }, 1,
         notFound},
        {"check", [&] { return store->CheckJobExists(missing); }, 1, notFound},
        {"remove unchecked", [&] { return store->RemoveJob(missing, false); }, 0, ""},
        {"update unchecked", [&] { return store->UpdateScheduledJob(missing, MakeJob(), false); },
         0, ""},
        {"clear empty namespace", [&] { return store->Clear("nobody"); }, 0, ""},
    };
    for (const auto& c : cases) {
        const DALStatus status = c.run();
        EXPECT_EQ(c.code, status.code) << c.name;
        EXPECT_EQ(c.message, status.message) << c.name;
    }

    const auto id = zv::uuid::Generate();
    ASSERT_TRUE(store->AddJob(id, MakeJob("before")));
    EXPECT_EQ(0, store->UpdateScheduledJob(id, MakeJob("after"), true).code);
    EXPECT_EQ("after", store->FindJobByJobId(id)->job.NotificationAddress);
    EXPECT_EQ(0, store->RemoveJob(id, true).code);
    EXPECT_FALSE(store->FindJobByJobId(id));
}

TEST_F(StoreOperations, RowWithoutAUuidIsSkippedWithItsIdentity) {
    ASSERT_TRUE(OpenStore());
    const auto id = zv::uuid::Generate();
    ASSERT_TRUE(store->AddJob(id, MakeJob()));
    RunSqlite(db,
              "INSERT INTO ScheduledJobs SELECT 'x', Namespace, Start, End, Frequency, "
              "JobDescription, NotificationAddress, State, OneShot, Delay, CronExpression, "
              "RunOnce, TimeZone, LastExecution, NextExecution FROM ScheduledJobs;");
    const auto jobs = store->EnumerateScheduledJobs();
    ASSERT_EQ(1u, jobs.size());
    EXPECT_EQ(id, jobs.front()->JobID);
    EXPECT_EQ(1u,
              zvtest::LinesContaining("Unreadable object=[JobId:x]: invalid uuid string").size());
}

TEST_F(StoreOperations, RowUnderAnotherKeyReadsAsCorrupt) {
    ASSERT_TRUE(OpenStore());
    const auto id = zv::uuid::Generate();
    ASSERT_TRUE(store->AddJob(id, MakeJob()));
    store->Close();

    JobEngine::ScheduledJobStore other;
    ASSERT_TRUE(other.SetSecret(storetest::kKeyB));
    ASSERT_TRUE(other.Open(db, false, false));
    const auto found = other.FindJobByJobId(id);
    ASSERT_TRUE(found);
    EXPECT_EQ(JobEngine::JobDescription::kCorruptJobType, found->job.Job.JobType);
    ASSERT_EQ(1u, other.EnumerateScheduledJobs().size());
}

TEST_F(StoreOperations, ClosedStoreAnswersFailureValues) {
    ASSERT_TRUE(OpenStore());
    const auto id = zv::uuid::Generate();
    ASSERT_TRUE(store->AddJob(id, MakeJob()));
    store->Close();
    EXPECT_EQ(JobEngine::ScheduledJobStore::kStateClosed, store->GetState());
    JobEngine::ScheduledJobInfo info;
    info.JobID = id;
    const auto result = MakeResult();

    struct Case {
        const char* name;
        std::function<bool()> failed;
    } cases[] = {
        {"AddJob", [&] { return !store->AddJob(zv::uuid::Generate(), MakeJob()); }},
        {"UpdateScheduledJob",
         [&] { return store->UpdateScheduledJob(id, MakeJob(), true).code == 2; }},
        {"UpdateScheduledJob record", [&] { return store->UpdateScheduledJob(info).code == 2; }},
        {"UpdateScheduledJobExecution", [&] { return !store->UpdateScheduledJobExecution(info); }},
        {"RemoveJob", [&] { return store->RemoveJob(id, false).code == 2; }},
        {"Clear", [&] { return store->Clear("Unknown").code == 2; }},
        {"GetNextExecutionJob", [&] { return !store->GetNextExecutionJob(0); }},
        {"FindJobByJobId", [&] { return !store->FindJobByJobId(id); }},
        {"EnumerateScheduledJobs", [&] { return store->EnumerateScheduledJobs().empty(); }},
        {"AddJobResult", [&] { return !store->AddJobResult(result); }},
        {"UpdateJobResult", [&] { return store->UpdateJobResult(result).code == 2; }},
        {"RemoveJobResult", [&] { return store->RemoveJobResult(result.ExecId).code == 2; }},
        {"FindJobResult", [&] { return !store->FindJobResult(result.ExecId); }},
        {"EnumerateJobResults", [&] { return store->EnumerateJobResults().empty(); }},
    };
    for (const auto& c : cases) {
        zvtest::ClearLog();
        EXPECT_TRUE(c.failed()) << c.name;
        EXPECT_TRUE(HasLine("job store is not open")) << c.name;
    }
    EXPECT_THROW(store->BeginTransaction(), JobEngine::SchedulerSQLException);
    EXPECT_THROW(store->CheckJobExists(id), JobEngine::SchedulerSQLException);
}

// Each operation's counter changes, in the category of its table.
TEST_F(StoreOperations, CountersFollowEachOperation) {
    storetest::CounterRecorder counters;
    ASSERT_TRUE(OpenStore(true));
    counters.Take();
    const std::string J = "Zorvik: Scheduled Jobs/", R = "Zorvik: Job Results/";
    const auto id = zv::uuid::Generate();
    JobEngine::ScheduledJobInfo info;
    info.JobID = id;
    info.job = MakeJob();
    const auto result = MakeResult();

    struct Case {
        const char* name;
        std::function<void()> run;
        std::vector<std::string> calls;
    } cases[] = {
        {"AddJob",
         [&] { store->AddJob(id, MakeJob()); },
         {"Inc " + J + "Added 1", "Inc " + J + "Count 1"}},
        {"UpdateScheduledJob checked",
         [&] { store->UpdateScheduledJob(id, MakeJob(), true); },
         {"Inc " + J + "Queried 1", "Inc " + J + "Updated 1"}},
        {"UpdateScheduledJob record",
         [&] { store->UpdateScheduledJob(info); },
         {"Inc " + J + "Updated 1"}},
        {"UpdateScheduledJobExecution",
         [&] { store->UpdateScheduledJobExecution(info); },
         {"Inc " + J + "Updated 1"}},
        {"FindJobByJobId", [&] { store->FindJobByJobId(id); }, {"Inc " + J + "Queried 1"}},
        {"FindJobByJobId missing",
         [&] { store->FindJobByJobId(zv::uuid::Generate()); },
         {"Inc " + J + "Queried 1"}},
        {"GetNextExecutionJob", [&] { store->GetNextExecutionJob(0); }, {"Inc " + J + "Queried 1"}},
        {"EnumerateScheduledJobs",
         [&] { store->EnumerateScheduledJobs(); },
         {"Inc " + J + "Queried 1"}},
        {"RemoveJob",
         [&] { store->RemoveJob(id, false); },
         {"Inc " + J + "Deleted 1", "Inc " + J + "Count -1"}},
        {"RemoveJob missing",
         [&] { store->RemoveJob(id, false); },
         {"Inc " + J + "Deleted 1", "Inc " + J + "Count -1"}},
        {"Clear",
         [&] { store->Clear("Unknown"); },
         {"Inc " + J + "Deleted 1", "Inc " + J + "Queried 1", "Set " + J + "Count 0"}},
        {"EnumerateScheduledJobs empty",
         [&] { store->EnumerateScheduledJobs(); },
         {"Inc " + J + "Queried 1"}},
        {"AddJobResult",
         [&] { store->AddJobResult(result); },
         {"Inc " + R + "Added 1", "Inc " + R + "Count 1"}},
        {"AddJobResult second",
         [&] { store->AddJobResult(MakeResult()); },
         {"Inc " + R + "Added 1", "Inc " + R + "Count 1"}},
        {"EnumerateJobResults", [&] { store->EnumerateJobResults(); }, {"Inc " + R + "Queried 2"}},
        {"UpdateJobResult", [&] { store->UpdateJobResult(result); }, {"Inc " + R + "Updated 1"}},
        {"FindJobResult", [&] { store->FindJobResult(result.ExecId); }, {"Inc " + R + "Queried 1"}},
        {"RemoveJobResult",
         [&] { store->RemoveJobResult(result.ExecId); },
         {"Inc " + R + "Deleted 1", "Inc " + R + "Count -1"}},
    };
    for (const auto& c : cases) {
        c.run();
        EXPECT_EQ(c.calls, counters.Take()) << c.name;
    }
}

// Clearing a namespace of several jobs is one deletion on the counters,
// and "Count" becomes the rows that are left.
TEST_F(StoreOperations, ClearOfSeveralJobsCountsOneDeletionAndSetsTheCount) {
    storetest::CounterRecorder counters;
    ASSERT_TRUE(OpenStore(true));
    for (const char* jobNamespace : {"team", "team", "team", "keep"}) {
        auto job = MakeJob();
        job.Job.JobNamespace = jobNamespace;
        ASSERT_TRUE(store->AddJob(zv::uuid::Generate(), job));
    }
    counters.Take();
    EXPECT_EQ(0, store->Clear("team").code);
    const std::string J = "Zorvik: Scheduled Jobs/";
    EXPECT_EQ((std::vector<std::string>{"Inc " + J + "Deleted 1", "Inc " + J + "Queried 1",
                                        "Set " + J + "Count 1"}),
              counters.Take());
    EXPECT_EQ("keep", RunSqlite(db, "SELECT Namespace FROM ScheduledJobs;"));
}

TEST_F(StoreOperations, RowsReadBackAsStored) {
    ASSERT_TRUE(OpenStore());
    const auto result = MakeResult("line one\nline two");
    ASSERT_TRUE(store->AddJobResult(result));
    const auto found = store->FindJobResult(result.ExecId);
    ASSERT_TRUE(found);
    EXPECT_EQ(result.JobId, found->JobId);
    EXPECT_EQ(result.Results, found->Results);
    EXPECT_EQ(3600, found->ResultTTL);
    EXPECT_EQ(1700000000, found->CreationTime);
    EXPECT_FALSE(store->FindJobResult(zv::uuid::Generate()));

    const auto id = zv::uuid::Generate();
    ASSERT_TRUE(store->AddJob(id, MakeJob()));
    JobEngine::ScheduledJobInfo times;
    times.JobID = id;
    times.LastExecution = 100;
    times.NextExecution = 200;
    ASSERT_TRUE(store->UpdateScheduledJobExecution(times));
    const auto next = store->GetNextExecutionJob(150);
    ASSERT_TRUE(next);
    EXPECT_EQ(id, next->JobID);
    EXPECT_EQ("Script", next->job.Job.JobType);
    EXPECT_FALSE(store->GetNextExecutionJob(201));
}

// A zero byte is part of a text like any other: every text column keeps
// what follows it, in the first write and in the schedule's replacement.
TEST_F(StoreOperations, TextsWithAZeroByteReadBackWhole) {
    ASSERT_TRUE(OpenStore());
    using namespace std::string_literals;
    struct Column {
        const char* name;
        std::string JobEngine::ScheduledJob::*field;
    };
    const Column columns[] = {
        {"NotificationAddress", &JobEngine::ScheduledJob::NotificationAddress},
        {"State", &JobEngine::ScheduledJob::State},
        {"CronExpression", &JobEngine::ScheduledJob::CronExpression},
        {"TimeZone", &JobEngine::ScheduledJob::TimeZone},
    };
    for (const Column& column : columns) {
        SCOPED_TRACE(column.name);
        const auto id = zv::uuid::Generate();
        auto job = MakeJob();
        job.*column.field = "a\0b"s;
        ASSERT_TRUE(store->AddJob(id, job));
        auto found = store->FindJobByJobId(id);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->job.*column.field, "a\0b"s);

        job.*column.field = "\0\0tail"s;
        ASSERT_EQ(store->UpdateScheduledJob(id, job, true).code, 0);
        found = store->FindJobByJobId(id);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->job.*column.field, "\0\0tail"s);
    }

    const auto result = MakeResult("{\"StdOut\":\"a\0b\"}"s);
    ASSERT_TRUE(store->AddJobResult(result));
    const auto found = store->FindJobResult(result.ExecId);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Results, result.Results);
    const auto all = store->EnumerateJobResults();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.front()->Results, result.Results);
}

// A namespace with a zero byte names only itself: clearing it leaves the
// jobs of the namespace before the zero, and clearing that one leaves it.
TEST_F(StoreOperations, ClearOfANamespaceWithAZeroByteRemovesOnlyItsOwnJobs) {
    ASSERT_TRUE(OpenStore());
    using namespace std::string_literals;
    const auto add = [&](const std::string& jobNamespace) {
        auto job = MakeJob();
        job.Job.JobNamespace = jobNamespace;
        const auto id = zv::uuid::Generate();
        EXPECT_TRUE(store->AddJob(id, job));
        return id;
    };
    const auto shorter = add("Unknown");
    const auto longer = add("Unknown\0x"s);

    EXPECT_EQ(0, store->Clear("Unknown\0x"s).code);
    EXPECT_TRUE(store->FindJobByJobId(shorter));
    EXPECT_FALSE(store->FindJobByJobId(longer));
    EXPECT_EQ("1",
              RunSqlite(db, "SELECT count(*) FROM ScheduledJobs WHERE Namespace = 'Unknown';"));

    const auto again = add("Unknown\0x"s);
    EXPECT_EQ(0, store->Clear("Unknown").code);
    EXPECT_FALSE(store->FindJobByJobId(shorter));
    EXPECT_TRUE(store->FindJobByJobId(again));
    EXPECT_EQ("9", RunSqlite(db, "SELECT length(CAST(Namespace AS BLOB)) FROM ScheduledJobs;"));
}

}  // namespace
