// Transactions and a busy database: a transaction keeps the store to its own
// thread until it ends, an END that fails is rolled back and logged, and a
// lock held by another process makes a statement wait for the busy time-out
// and then fail.
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "jobengine/store/ScheduledJobDAL.h"
#include "jobengine/store/SchedulerSQLException.h"
#include "store_test_support.h"
#include "tests/support/wait_until.h"

namespace {

using storetest::MakeJob;
using storetest::MakeResult;
using storetest::RunSqlite;

class StoreTransactions : public storetest::StoreFixture {};

// Another thread's result, added while a transaction runs, is not part of
// that transaction: it waits for its end and stays when it is rolled back.
TEST_F(StoreTransactions, RollbackOnOneThreadKeepsAnotherThreadsResult) {
    ASSERT_TRUE(OpenStore());
    const auto result = MakeResult();
    const auto jobId = zv::uuid::Generate();
    std::future<bool> added;
    {
        auto transaction = store->BeginTransaction();
        ASSERT_TRUE(store->AddJob(jobId, MakeJob()));
        added = std::async(std::launch::async, [&] { return store->AddJobResult(result); });
        ASSERT_TRUE(
            zvtest::WaitUntil([] { return !zvtest::LinesContaining("]: db add").empty(); }));
        // On a shared transaction the row would show on this connection
        // soon; it must not show before the transaction ends.
        EXPECT_FALSE(zvtest::WaitUntil([&] { return bool(store->FindJobResult(result.ExecId)); },
                                       std::chrono::milliseconds(300)));
        EXPECT_EQ(std::future_status::timeout, added.wait_for(std::chrono::seconds(0)));
    }
    ASSERT_EQ(std::future_status::ready, added.wait_for(std::chrono::seconds(10)));
    EXPECT_TRUE(added.get());
    EXPECT_TRUE(store->FindJobResult(result.ExecId));
    EXPECT_FALSE(store->FindJobByJobId(jobId));
}

TEST_F(StoreTransactions, CommittedTransactionKeepsItsRows) {
    ASSERT_TRUE(OpenStore());
    const auto id = zv::uuid::Generate();
    {
        auto transaction = store->BeginTransaction();
        EXPECT_EQ(SQLITE_DONE, transaction->ResultCode());
        ASSERT_TRUE(store->AddJob(id, MakeJob()));
        transaction->SetCommit(true);
    }
    EXPECT_TRUE(store->FindJobByJobId(id));
    EXPECT_EQ("1", RunSqlite(db, "SELECT count(*) FROM ScheduledJobs;"));
}

// A BEGIN that fails (the thread is in a transaction already) throws and
// leaves nothing to end: its release must not roll the outer one back.
TEST_F(StoreTransactions, FailedBeginThrowsAndLeavesTheOuterTransaction) {
    ASSERT_TRUE(OpenStore());
    const auto id = zv::uuid::Generate();
    {
        auto outer = store->BeginTransaction();
        ASSERT_TRUE(store->AddJob(id, MakeJob()));
        EXPECT_THROW(store->BeginTransaction(), JobEngine::SchedulerSQLException);
        EXPECT_TRUE(HasLine("cannot start a transaction within a transaction"));
        outer->SetCommit(true);
    }
    EXPECT_EQ("1", RunSqlite(db, "SELECT count(*) FROM ScheduledJobs;"));
}

// The store in the rollback journal (another connection held the file when
// it opened), with that connection still reading: the END cannot take its
// lock, fails after the busy time-out, is logged and rolled back.
class StoreRollbackJournal : public storetest::StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        ASSERT_TRUE(OpenStore());
        store->Close();
        ASSERT_EQ("delete", RunSqlite(db, "PRAGMA journal_mode=DELETE;"));
        reader =
            std::make_unique<storetest::SqliteShell>(db, "BEGIN; SELECT count(*) FROM JobResults;");
        JobEngine::ScheduledJobDAL::SetBusyTimeoutForTests(200);
        ASSERT_TRUE(OpenStore());
        ASSERT_TRUE(HasLine("journal_mode [delete]"));
    }
    void TearDown() override {
        if (reader) reader->End();
        StoreFixture::TearDown();
    }
    std::unique_ptr<storetest::SqliteShell> reader;
};

TEST_F(StoreRollbackJournal, FailedEndIsLoggedAndRolledBack) {
    const auto result = MakeResult();
    {
        auto transaction = store->BeginTransaction();
        ASSERT_TRUE(store->AddJobResult(result));
        transaction->SetCommit(true);
        zvtest::ClearLog();
    }
    EXPECT_TRUE(HasLine("END TRANSACTION failed: database is locked"));
    reader->End();
    reader.reset();
    EXPECT_FALSE(store->FindJobResult(result.ExecId));
    // The connection is out of the transaction: the next write commits.
    ASSERT_TRUE(store->AddJobResult(result));
    EXPECT_EQ("1", RunSqlite(db, "SELECT count(*) FROM JobResults;"));
}

TEST_F(StoreRollbackJournal, EnumerationEndedByALockIsLogged) {
    ASSERT_TRUE(reader->Run("COMMIT; BEGIN EXCLUSIVE;"));
    zvtest::ClearLog();
    EXPECT_TRUE(store->EnumerateJobResults().empty());
    EXPECT_TRUE(HasLine("enumeration of [JobResults] ended early: database is locked"));
}

// A row count the locked file cannot give leaves "Count" alone (it must
// not become 2^64 - 1).
TEST_F(StoreRollbackJournal, ClearOnALockedFileLeavesTheCountAlone) {
    storetest::CounterRecorder counters;
    store->Close();
    ASSERT_TRUE(OpenStore(true));
    ASSERT_TRUE(reader->Run("COMMIT; BEGIN EXCLUSIVE;"));
    counters.Take();
    EXPECT_EQ(2, store->Clear("team").code);
    EXPECT_EQ(std::vector<std::string>(), counters.Take());
}

// A write lock held by another process: each write waits for the busy
// time-out and then fails; reads in WAL go on.
TEST_F(StoreTransactions, BusyDatabaseWaitsForTheTimeoutThenFails) {
    constexpr int kTimeoutMs = 300;
    JobEngine::ScheduledJobDAL::SetBusyTimeoutForTests(kTimeoutMs);
    ASSERT_TRUE(OpenStore());
    const auto kept = MakeResult();
    ASSERT_TRUE(store->AddJobResult(kept));
    const auto id = zv::uuid::Generate();
    ASSERT_TRUE(store->AddJob(id, MakeJob()));
    storetest::SqliteShell writer(db, "BEGIN IMMEDIATE; DELETE FROM JobResults;");

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(store->AddJobResult(MakeResult()));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(kTimeoutMs * 9 / 10));
    EXPECT_EQ(2, store->RemoveJobResult(kept.ExecId).code);
    EXPECT_EQ(2, store->RemoveJob(id, false).code);
    JobEngine::ScheduledJobInfo times;
    times.JobID = id;
    EXPECT_FALSE(store->UpdateScheduledJobExecution(times));
    EXPECT_TRUE(store->FindJobResult(kept.ExecId));
    writer.End();
    EXPECT_TRUE(store->AddJobResult(MakeResult()));
}

}  // namespace
