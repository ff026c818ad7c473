// Cron expressions: what they read as, the next local time they select, the
// expressions they refuse, and daylight-saving changes.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "jobengine/records/ScheduledJobInfo.h"
#include "jobengine/sched/CronSchedule.h"
#include "jobengine/sched/NextExecution.h"
#include "jobengine/tests/sched_time_zone.h"

namespace {

using JobEngine::Scheduler::CronSchedule;
using JobEngine::Scheduler::next_cron_match;
using JobEngine::Scheduler::parse_cron_expression;
using sched_test::LocalTm;
using sched_test::ScopedTimeZone;
using sched_test::TmText;

// The next match as text, or the parser's error message.
std::string NextMatch(const std::string& from, const std::string& expression) {
    try {
        return TmText(next_cron_match(LocalTm(from), parse_cron_expression(expression)));
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
}

struct CronCase {
    const char* from;
    const char* expression;
    const char* expected;
};

TEST(CronMatch, ExamplesUnderUtc) {
    const ScopedTimeZone utc("UTC");
    const CronCase cases[] = {
        {"2026-03-02 10:07:00", "*/15 * * * *", "2026-03-02 10:15:00 UTC"},
        {"2026-03-02 10:15:00", "*/15 * * * *", "2026-03-02 10:15:00 UTC"},
        {"2026-03-02 10:15:01", "*/15 * * * *", "2026-03-02 10:30:00 UTC"},
        {"2026-03-02 18:00:00", "0 9-17/4 * * *", "2026-03-03 12:00:00 UTC"},
        {"2026-03-02 13:00:00", "0 9-17/4 * * *", "2026-03-02 16:00:00 UTC"},
        {"2026-03-02 10:07:30", "5/15 * * * *", "2026-03-02 10:08:00 UTC"},
        {"2026-03-02 10:07:30", "30-10 * * * *", "2026-03-02 10:08:00 UTC"},
        {"2026-03-02 10:07:00", "1 - 5 * * * *", "2026-03-02 11:01:00 UTC"},
        {"2026-03-02 11:04:00", "1 - 5 * * * *", "2026-03-02 11:04:00 UTC"},
        {"2026-03-02 10:07:00", "*****", "2026-03-02 10:07:00 UTC"},
        {"2026-03-02 10:07:59", "*****", "2026-03-02 10:08:00 UTC"},
        {"2026-03-14 10:00:00", "0 0 * * MON-fri", "2026-03-16 00:00:00 UTC"},
        {"2026-03-01 00:00:30", "0 0 13 * 5", "2026-03-06 00:00:00 UTC"},
        {"2026-03-10 00:00:00", "0 0 13 * 5", "2026-03-13 00:00:00 UTC"},
        {"2026-03-14 10:00:00", "0 0 * * 7", "2026-03-15 00:00:00 UTC"},
        {"2026-03-14 10:00:00", "0 0 * * 0", "2026-03-15 00:00:00 UTC"},
        {"2026-02-01 00:00:30", "0 0 1 1,6 *", "2026-06-01 00:00:00 UTC"},
        {"2026-01-20 00:00:00", "0 0 1,15 1,6 *", "2026-06-01 00:00:00 UTC"},
        {"2026-04-01 00:00:30", "0 0 31 * *", "2026-05-01 00:00:00 UTC"},
        {"2026-06-30 00:00:30", "0 0 * 6 *", "2026-07-01 00:00:00 UTC"},
        {"2026-07-02 00:00:00", "0 0 * jun *", "2027-06-01 00:00:00 UTC"},
        {"2026-12-31 23:59:30", "* * * * *", "2027-01-01 00:00:00 UTC"},
        {"2026-03-02 10:07:00", " \t*/15 * * * *\r\n\v\f ", "2026-03-02 10:15:00 UTC"},
        {"2026-03-02 10:07:00", "mon 0 * * *", "Invalid cron expression: mon 0 * * *"},
        {"2026-03-02 10:07:00", "0 0 * * monday", "Invalid cron expression: 0 0 * * monday"},
        {"2026-03-02 10:07:00", "0 0 * june *", "Invalid cron expression: 0 0 * june *"},
        {"2026-03-02 10:07:00", "0 0 L * *", "Invalid cron expression: 0 0 L * *"},
        {"2026-03-02 10:07:00", "0 0 ? * *", "Invalid cron expression: 0 0 ? * *"},
        {"2026-03-02 10:07:00", "0 0 * * 5#2", "Invalid cron expression: 0 0 * * 5#2"},
        {"2026-03-02 10:07:00", "0 0 1 1 * 2027", "Invalid cron expression: 0 0 1 1 * 2027"},
        {"2026-03-02 10:07:00", "", "Invalid cron expression: "},
        {"2026-03-02 10:07:00", "* * * *", "Invalid cron expression: * * * *"},
        {"2026-03-02 10:07:00", "1, * * * *", "Invalid cron expression: 1, * * * *"},
        {"2026-03-02 10:07:00", "4294967296 * * * *",
         "Invalid cron expression: 4294967296 * * * *"},
        // Bytes above 0x7F never reach the parser's character tests.
        {"2026-03-02 10:07:00", "0 0 3\xcf\xdf\xd5\xe5*",
         "Invalid cron expression: 0 0 3\xcf\xdf\xd5\xe5*"},
        {"2026-03-02 10:07:00",
         "0 0 * \xe9"
         "an *",
         "Invalid cron expression: 0 0 * \xe9"
         "an *"},
        {"2026-03-02 10:07:00",
         "0\xa0"
         "0 * * *",
         "Invalid cron expression: 0\xa0"
         "0 * * *"},
    };
    for (const CronCase& c : cases)
        EXPECT_EQ(NextMatch(c.from, c.expression), c.expected)
            << "from " << c.from << ", expression <" << c.expression << ">";
}

TEST(CronParse, FieldValues) {
    using Values = std::set<int>;
    const auto values = [](const JobEngine::Scheduler::CronField& field) {
        return Values(field.values.begin(), field.values.end());
    };
    EXPECT_EQ(values(parse_cron_expression("*/15 * * * *").minute), (Values{0, 15, 30, 45}));
    EXPECT_EQ(values(parse_cron_expression("0 0 */10 * *").dayOfMonth), (Values{10, 20, 30}));
    EXPECT_EQ(values(parse_cron_expression("0 9-17/4 * * *").hour), (Values{12, 16}));
    EXPECT_EQ(values(parse_cron_expression("1 - 5 * * * *").minute), (Values{1, 2, 3, 4, 5}));
    EXPECT_EQ(values(parse_cron_expression("1,* * * * *").minute), (Values{1}));
    EXPECT_EQ(values(parse_cron_expression("0 0 * * MON-fri").dayOfWeek), (Values{1, 2, 3, 4, 5}));
    EXPECT_EQ(values(parse_cron_expression("0 0 * Jan,jun-AUG/2 *").month), (Values{1, 6, 8}));
    EXPECT_EQ(values(parse_cron_expression("5/15 * * * *").minute), Values{});

    const CronSchedule every = parse_cron_expression("*****");
    EXPECT_TRUE(every.minute.values.empty() && every.hour.values.empty() &&
                every.dayOfMonth.values.empty() && every.month.values.empty() &&
                every.dayOfWeek.values.empty());
    EXPECT_EQ(every.dayOfMonth.min, 1);
    EXPECT_EQ(every.dayOfWeek.max, 7);
}

// Out-of-range values and steps of 0 are refused before any range is
// expanded: the last row would otherwise build four billion values.
TEST(CronParse, RefusesOutOfRangeValuesAndZeroSteps) {
    for (const std::string expression :
         {"*/0 * * * *", "75 * * * *", "0 24 * * *", "0 0 0 * *", "0 0 32 * *", "0 0 * 0 *",
          "0 0 * 13 *", "0 0 * * 8", "0 0 * * 1-8", "0 0 * * 1/0", "0-4294967295 * * * *",
          "* 0-4294967295/4294967295 * * *"}) {
        try {
            parse_cron_expression(expression);
            ADD_FAILURE() << "accepted <" << expression << ">";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), "Invalid cron expression: " + expression);
        }
    }
}

// A daily job keeps its local hour across both changes of 2026: the days
// around them are 23 and 25 hours long.
TEST(CronDaylightSaving, DailyJobRunsOncePerLocalDay) {
    const ScopedTimeZone berlin("Europe/Berlin");
    struct Clock {
        static JobEngine::Datetime_t& Now() {
            static JobEngine::Datetime_t now = 0;
            return now;
        }
        static JobEngine::Datetime_t Read() { return Now(); }
    };
    const auto previous_clock = JobEngine::SetNextExecutionClock(&Clock::Read);

    JobEngine::ScheduledJobInfo info;
    info.job.CronExpression = "0 3 * * *";
    for (const char* start : {"2026-03-27 12:00:00", "2026-10-23 12:00:00"}) {
        std::vector<std::string> runs;
        std::vector<JobEngine::Datetime_t> gaps;
        JobEngine::Datetime_t due = sched_test::LocalTime(start);
        info.LastExecution = 0;
        for (int day = 0; day < 4; ++day) {
            Clock::Now() = due;
            const JobEngine::Datetime_t next = info.calcNextExecution(due, 0);
            runs.push_back(sched_test::LocalText(next));
            if (info.LastExecution != 0) gaps.push_back(next - info.LastExecution);
            info.LastExecution = next;
            due = next;
        }
        if (std::string(start) == "2026-03-27 12:00:00") {
            EXPECT_EQ(runs, (std::vector<std::string>{
                                "2026-03-28 03:00:00 CET", "2026-03-29 03:00:00 CEST",
                                "2026-03-30 03:00:00 CEST", "2026-03-31 03:00:00 CEST"}));
            EXPECT_EQ(gaps, (std::vector<JobEngine::Datetime_t>{23 * 3600, 86400, 86400}));
        } else {
            EXPECT_EQ(runs, (std::vector<std::string>{
                                "2026-10-24 03:00:00 CEST", "2026-10-25 03:00:00 CET",
                                "2026-10-26 03:00:00 CET", "2026-10-27 03:00:00 CET"}));
            EXPECT_EQ(gaps, (std::vector<JobEngine::Datetime_t>{25 * 3600, 86400, 86400}));
        }
    }
    JobEngine::SetNextExecutionClock(previous_clock);
}

// The hour that the change back shows twice keeps its matches in both
// passes: each pass goes on to its own next quarter hour.
TEST(CronDaylightSaving, RepeatedHourKeepsItsMatches) {
    const ScopedTimeZone berlin("Europe/Berlin");
    const CronSchedule quarters = parse_cron_expression("*/15 * * * *");
    // 2026-10-25 00:40 UTC is 02:40 CEST, 01:40 UTC is 02:40 CET.
    const std::time_t first_pass = 1792888800;
    const std::time_t second_pass = first_pass + 3600;
    for (const std::time_t from : {first_pass, second_pass}) {
        std::tm local{};
        ::localtime_r(&from, &local);
        std::tm match = next_cron_match(local, quarters);
        EXPECT_EQ(std::mktime(&match), from + 300) << TmText(local) << " -> " << TmText(match);
    }
}

}  // namespace
