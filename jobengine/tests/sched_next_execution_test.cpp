// The next execution time of a stored job: its window, run-once rule, cron
// expression, period, initial wait, the random first run and the use-now
// rule, with the wall clock and the shared generator under the test's
// control.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "jobengine/records/ScheduledJob.h"
#include "jobengine/records/ScheduledJobInfo.h"
#include "jobengine/sched/NextExecution.h"
#include "jobengine/tests/sched_time_zone.h"

namespace {

using JobEngine::Datetime_t;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr Datetime_t kNoEnd = JobEngine::ScheduledJob::kDefaultEnd;
constexpr std::uint32_t kFixedSeed = 5489;

Datetime_t& NextNow() {
    static Datetime_t now = 0;
    return now;
}
Datetime_t ReadNextNow() {
    return NextNow();
}

class NextExecution : public ::testing::Test {
protected:
    void SetUp() override { previous_ = JobEngine::SetNextExecutionClock(&ReadNextNow); }
    void TearDown() override { JobEngine::SetNextExecutionClock(previous_); }

    static JobEngine::ScheduledJobInfo Periodic(std::int64_t period, Datetime_t last) {
        JobEngine::ScheduledJobInfo info;
        info.job.Frequency = period;
        info.LastExecution = last;
        return info;
    }

    sched_test::ScopedTimeZone utc_{"UTC"};
    JobEngine::WallClockSource_t previous_ = nullptr;
};

struct NextCase {
    const char* what;
    Datetime_t start, end;
    std::int64_t period, wait;
    const char* cron;
    bool run_once;
    Datetime_t last, floor, now;
    int flags;
    Datetime_t expected;
};

TEST_F(NextExecution, EdgeCases) {
    // 1800000000 is 2027-01-15 08:00:00 UTC, a multiple of five minutes.
    const NextCase cases[] = {
        {"end equal to the floor is still active", 0, 2000, 0, 0, "", true, 0, 2000, 2000, 0, 2000},
        {"end before the floor", 0, 1999, 0, 0, "", true, 0, 2000, 2000, 0, 0},
        {"run once without wait is now", 0, kNoEnd, 0, 0, "", true, 0, 5000, 5000, 0, 5000},
        {"run once waits also with flags 0", 0, kNoEnd, 0, 60, "", true, 0, 5000, 5000, 0, 5060},
        {"grid point after the floor", 0, kNoEnd, 300, 0, "", false, 1000, 2000, 2000, 0, 2200},
        {"grid point on the floor", 0, kNoEnd, 300, 0, "", false, 1000, 2200, 2200, 0, 2200},
        {"grid from long ago", 0, kNoEnd, 100, 0, "", false, 1000, 5000, 5000, 0, 5000},
        {"far behind now uses now", 0, kNoEnd, 10, 0, "", false, 4940, 4945, 5000, 0, 5000},
        {"behind now by less than since last stays", 0, kNoEnd, 100, 0, "", false, 4850, 4900, 5000,
         0, 4950},
        {"use-now past the end", 0, 4990, 10, 0, "", false, 4940, 4945, 5000, 0, 0},
        {"initial wait from now", 0, kNoEnd, 3600, 30, "", false, 0, 5000, 5000, 2, 5030},
        {"initial wait before a later floor draws", 0, kNoEnd, 3600, 30, "", false, 0, 6000, 5000,
         2, 6000 + 2933},
        {"new job without wait draws", 0, kNoEnd, 3600, 0, "", false, 0, 5000, 5000, 2,
         5000 + 2933},
        {"start after the floor draws from the start", 10000, kNoEnd, 3600, 0, "", false, 0, 5000,
         5000, 0, 10000 + 2933},
        {"cron after its own run", 0, kNoEnd, 0, 0, "*/5 * * * *", false, 1800000000, 1800000000,
         1800000000, 0, 1800000300},
        {"cron on a matching floor", 0, kNoEnd, 0, 0, "*/5 * * * *", false, 0, 1800000000,
         1800000000, 0, 1800000000},
        {"cron with seconds moves on", 0, kNoEnd, -1, 0, "*/5 * * * *", false, 0, 1800000001,
         1800000001, 0, 1800000300},
        {"cron past the end", 0, 1800000299, 0, 0, "*/5 * * * *", false, 0, 1800000001, 1800000001,
         0, 0},
        // The default end is no end: such jobs keep running after 2038.
        {"after 2038 with the default end", 0, kNoEnd, 300, 0, "", false, 2199999900, 2200000000,
         2200000000, 0, 2200000200},
        {"after 2038 with the default end, run once", 0, kNoEnd, 0, 0, "", true, 0, 2200000000,
         2200000000, 0, 2200000000},
        // Sums past the 64-bit range lie beyond any end.
        {"period past the range", 0, kNoEnd, kInt64Max, 0, "", false, 1000, 5000, 5000, 0, 0},
        {"initial wait past the range", 0, kNoEnd, 10, kInt64Max, "", false, 0, 5000, 5000, 2, 0},
        {"run-once wait past the range", 0, kNoEnd, 0, kInt64Max, "", true, 0, 5000, 5000, 0, 0},
        {"cron after a run at the last second", 0, kNoEnd, 0, 0, "* * * * *", false, kInt64Max,
         kInt64Max - 5, kInt64Max - 5, 0, 0},
    };
    for (const NextCase& c : cases) {
        JobEngine::ScheduledJobInfo info = Periodic(c.period, c.last);
        info.job.Start = c.start;
        info.job.End = c.end;
        info.job.InitialWait = c.wait;
        info.job.CronExpression = c.cron;
        info.job.RunOnce = c.run_once;
        NextNow() = c.now;
        JobEngine::SeedNextExecutionDraws(kFixedSeed);
        EXPECT_EQ(info.calcNextExecution(c.floor, c.flags), c.expected) << c.what;
    }
}

// A LastExecution further ahead of now than the schedule could put it (the
// wall clock was set back, or ran ahead and was corrected) is the old
// clock's: the next execution is computed from now. Less than that ahead,
// the job keeps its grid; asked to compute from now (the flag), any lead
// counts.
TEST_F(NextExecution, LastExecutionAheadOfNow) {
    // 1700000000 is 2023-11-14 22:13:20 UTC; 1700006400 is midnight after.
    constexpr Datetime_t N = 1700000000;
    const NextCase cases[] = {
        {"2 h ahead, every 20 s", 0, kNoEnd, 20, 0, "", false, N + 7200, N, N, 0, N + 20},
        {"a year ahead, hourly", 0, kNoEnd, 3600, 0, "", false, N + 31536000, N, N, 0, N + 3600},
        {"less than a period ahead keeps the grid", 0, kNoEnd, 3600, 0, "", false, N + 1800, N, N,
         0, N + 5400},
        {"less than a period ahead, from now", 0, kNoEnd, 3600, 0, "", false, N + 1800, N, N,
         JobEngine::kNextFromNow, N + 3600},
        {"cron hourly, past the next match", 0, kNoEnd, 0, 0, "0 * * * *", false, 1700006400, N, N,
         0, 1700002800},
        {"cron hourly, before the next match", 0, kNoEnd, 0, 0, "0 * * * *", false, N + 60, N, N, 0,
         1700002800},
    };
    for (const NextCase& c : cases) {
        JobEngine::ScheduledJobInfo info = Periodic(c.period, c.last);
        info.job.CronExpression = c.cron;
        NextNow() = c.now;
        EXPECT_EQ(info.calcNextExecution(c.floor, c.flags), c.expected) << c.what;
    }
}

// Whether stored times lie further ahead than the schedule allows: the
// check of the pass that follows a step of the wall clock.
TEST_F(NextExecution, TimesAheadOfTheClockAreTold) {
    constexpr Datetime_t N = 1700000000;
    struct AheadCase {
        const char* what;
        std::int64_t period, wait;
        Datetime_t start, last, next;
        bool run_once, one_shot;
        bool ahead;
    } cases[] = {
        {"due within a period", 20, 0, 0, N - 5, N + 15, false, false, false},
        {"next 2 h ahead", 20, 0, 0, N - 5, N + 7200, false, false, true},
        {"last 2 h ahead", 20, 0, 0, N + 7200, N + 7220, false, false, true},
        {"a first run after a long initial wait", 20, 600, 0, 0, N + 600, false, false, false},
        {"a schedule that starts in a day", 20, 0, N + 86400, 0, N + 86410, false, false, false},
        {"a run-once job not yet run", 0, 60, 0, 0, N + 60, true, false, false},
        {"a run-once job that has run", 0, 0, 0, N + 7200, N + 7200, true, false, false},
        {"a one-shot job", 20, 0, 0, N + 7200, N + 7220, false, true, false},
        {"no further run", 20, 0, 0, N + 7200, 0, false, false, false},
    };
    for (const AheadCase& c : cases) {
        JobEngine::ScheduledJobInfo info = Periodic(c.period, c.last);
        info.job.InitialWait = c.wait;
        info.job.Start = c.start;
        info.job.RunOnce = c.run_once;
        info.job.IsOneShot = c.one_shot;
        info.NextExecution = c.next;
        EXPECT_EQ(JobEngine::LiesAheadOfClock(info, N), c.ahead) << c.what;
    }
}

TEST_F(NextExecution, FixedSeedDrawsTheKnownOffsets) {
    NextNow() = 5000;
    for (const auto& [period, offsets] : {std::make_pair(3600, std::make_pair(2933, 487)),
                                          std::make_pair(600, std::make_pair(489, 81))}) {
        JobEngine::SeedNextExecutionDraws(kFixedSeed);
        EXPECT_EQ(Periodic(period, 0).calcNextExecution(5000, 0), 5000 + offsets.first);
        EXPECT_EQ(Periodic(period, 0).calcNextExecution(5000, 2), 5000 + offsets.second);
    }
}

// Without a seed from the test the generator starts from the system's
// random source, not from the fixed default seed.
TEST_F(NextExecution, GeneratorIsNotSeededWithTheFixedSeed) {
    NextNow() = 5000;
    const Datetime_t first = Periodic(3600, 0).calcNextExecution(5000, 0);
    const Datetime_t second = Periodic(3600, 0).calcNextExecution(5000, 0);
    EXPECT_NE(std::make_pair(first - 5000, second - 5000),
              std::make_pair(Datetime_t{2933}, Datetime_t{487}));
}

// A period beyond the signed 32-bit range is spread over at most that range.
TEST_F(NextExecution, HugePeriodDrawsWithinTheSigned32BitRange) {
    const Datetime_t floor = 5000000000;  // the grid point L + P lies before it
    NextNow() = floor;
    for (const std::int64_t period :
         {std::int64_t{2147483647}, std::int64_t{4294967295}, std::int64_t{4294967296}}) {
        JobEngine::SeedNextExecutionDraws(kFixedSeed);
        for (int draw = 0; draw < 20; ++draw) {
            const Datetime_t next = Periodic(period, 0).calcNextExecution(floor, 0);
            EXPECT_GE(next, floor) << period;
            EXPECT_LE(next, floor + 2147483647) << period;
        }
    }
}

TEST_F(NextExecution, UnreadableCronExpressionRaises) {
    NextNow() = 5000;
    for (const std::string cron : {"", "0 0 * * 8", "* * * *"}) {
        JobEngine::ScheduledJobInfo info = Periodic(0, 0);
        info.job.CronExpression = cron;
        try {
            info.calcNextExecution(5000, 0);
            ADD_FAILURE() << "accepted <" << cron << ">";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), "Invalid cron expression: " + cron);
        }
    }
}

}  // namespace
