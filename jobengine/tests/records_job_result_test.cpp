// A stored job result: built from its table row, and when it is next due.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "jobengine/records/JobResultInfo.h"
#include "jobengine/records/JobResultRow.h"

namespace {

using JobEngine::JobResultInfo;
using JobEngine::JobResultRow;

JobResultRow GoodRow() {
    JobResultRow row;
    row.ExecId = "11111111-2222-4333-8444-555555555555";
    row.JobId = "{66666666-7777-4888-9999-AAAAAAAAAAAA}";
    row.CreationTime = 1700000000;
    row.ResultTTL = 7200;
    row.Results = R"({"FinishedJobs":[]})";
    return row;
}

TEST(JobResultFromRow, TakesTheColumnsAsStored) {
    const JobResultInfo info(GoodRow());
    EXPECT_EQ(zv::uuid::to_string(info.ExecId), "11111111-2222-4333-8444-555555555555");
    EXPECT_EQ(zv::uuid::to_string(info.JobId), "66666666-7777-4888-9999-aaaaaaaaaaaa");
    EXPECT_EQ(info.CreationTime, 1700000000);
    EXPECT_EQ(info.ResultTTL, 7200);
    EXPECT_EQ(info.Results, R"({"FinishedJobs":[]})");
}

TEST(JobResultFromRow, UnreadableRowsRaise) {
    struct {
        void (*spoil)(JobResultRow&);
        const char* error;
    } cases[] = {
        {[](JobResultRow& r) { r.ExecId = "x"; }, "invalid uuid string"},
        {[](JobResultRow& r) { r.JobId = "1234"; }, "invalid uuid string"},
        {[](JobResultRow& r) { r.ExecId = std::nullopt; }, "column ExecId is NULL"},
        {[](JobResultRow& r) { r.JobId = std::nullopt; }, "column JobId is NULL"},
        {[](JobResultRow& r) { r.Results = std::nullopt; }, "column Results is NULL"},
    };
    for (const auto& c : cases) {
        JobResultRow row = GoodRow();
        c.spoil(row);
        try {
            JobResultInfo info(row);
            ADD_FAILURE() << "no error for " << c.error;
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), c.error);
        }
    }
}

TEST(JobResultRetransmit, EarlierOfExpiryAndNextRound) {
    JobResultInfo info;
    const JobEngine::Datetime_t now = JobEngine::now_datetime();
    info.CreationTime = now;
    info.ResultTTL = 3600;
    // Far from expiry: the next round, seconds + 10 from now (the clock may
    // tick once between the two readings).
    const JobEngine::Datetime_t next = info.next_retransmit_time(300);
    EXPECT_GE(next, now + 310);
    EXPECT_LE(next, now + 311);
    // Close to expiry: the expiry itself.
    info.ResultTTL = 100;
    EXPECT_EQ(info.next_retransmit_time(300), now + 100);
}

// Server-given times and durations at the 64-bit limits: each sum stops at
// the limit instead of wrapping to the other end.
TEST(JobResultRetransmit, SumsStopAtTheSixtyFourBitLimits) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    const JobEngine::Datetime_t now = JobEngine::now_datetime();
    const struct {
        const char* name;
        JobEngine::Datetime_t creation;
        std::int64_t ttl;
        std::int64_t seconds;
        // The expected time; kMax stands for "the next round, now + 40".
        JobEngine::Datetime_t due;
    } cases[] = {
        {"HugeTtlIsDueAtTheNextRound", now, kMax, 30, kMax},
        {"HugeTtlAndCreationTime", kMax, kMax, 30, kMax},
        {"HugeNegativeTtlHasExpiredLongAgo", -1000, kMin, 30, kMin},
        {"HugeRoundIsTheExpiry", now, 3600, kMax, now + 3600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JobResultInfo info;
        info.CreationTime = c.creation;
        info.ResultTTL = c.ttl;
        const JobEngine::Datetime_t due = info.next_retransmit_time(c.seconds);
        if (c.due == kMax) {
            EXPECT_GE(due, now + c.seconds + 10);
            EXPECT_LE(due, now + c.seconds + 11);
        } else {
            EXPECT_EQ(due, c.due);
        }
    }
}

}  // namespace
