// A job's cron expression as the server sends it in "CronExpression": read,
// its next match searched from a local time, and the job's next execution
// computed from it as the job queue computes it. The input starts with a
// header of 11 bytes; the rest is the expression:
//   byte 0:     bits 0-2 the time zone (kZones), bit 3 the first-scheduling
//               flag of the computation, bit 4 an end one year after the
//               floor (otherwise the default end);
//   bytes 1-8:  the starting second (little-endian, taken modulo kSpan
//               seconds from 1970), also the floor and the clock's "now";
//   bytes 9-10: how many hours before it the job last ran (little-endian;
//               0: it never ran).
#include <stdlib.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "jobengine/records/ScheduledJob.h"
#include "jobengine/records/ScheduledJobInfo.h"
#include "jobengine/sched/CronSchedule.h"
#include "jobengine/sched/NextExecution.h"

namespace {

using JobEngine::Scheduler::CronField;
using JobEngine::Scheduler::CronSchedule;
using zvfuzz::Require;

constexpr std::size_t kHeader = 11;
// 1970 to 2100.
constexpr std::uint64_t kSpan = 4102444800ULL;
// The search moves into the following year at most; a day carried past
// the end of a month adds little to that.
constexpr std::time_t kMostAhead = 2 * 366 * 86400;
// UTC twice, the first: only there does every wall-clock minute exist
// exactly once, so that the match is checked against the fields.
const char* const kZones[] = {"UTC",        "Europe/Berlin",       "America/New_York",
                              "Asia/Tokyo", "Australia/Lord_Howe", "Asia/Kathmandu",
                              "UTC",        "America/Santiago"};

std::uint64_t ReadLittleEndian(const std::uint8_t* data, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = count; i > 0; --i) value = (value << 8) | data[i - 1];
    return value;
}

JobEngine::Datetime_t g_now = 0;
JobEngine::Datetime_t FixedNow() {
    return g_now;
}

bool Selects(const CronField& field, int value) {
    return field.values.empty() || field.values.count(value) != 0;
}

// What the reader promises: every value lies inside its field's range.
void CheckFields(const CronSchedule& schedule) {
    for (const CronField* field : {&schedule.minute, &schedule.hour, &schedule.dayOfMonth,
                                   &schedule.month, &schedule.dayOfWeek}) {
        for (const std::int32_t value : field->values) {
            Require(value >= field->min && value <= field->max);
        }
    }
}

// The match lies at or after the start, not much later, on a whole minute,
// and in UTC on a minute and an hour the schedule selects.
void CheckMatch(const CronSchedule& schedule, std::time_t start, bool utc) {
    std::tm from{};
    Require(localtime_r(&start, &from) != nullptr);
    std::tm match = JobEngine::Scheduler::next_cron_match(from, schedule);
    Require(match.tm_sec == 0);
    const std::time_t found = std::mktime(&match);
    Require(found >= start);
    Require(found - start <= kMostAhead);
    if (utc) {
        Require(Selects(schedule.minute, match.tm_min));
        Require(Selects(schedule.hour, match.tm_hour));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kHeader) return 0;
    const std::uint8_t setup = data[0];
    const char* zone = kZones[setup & 7];
    ::setenv("TZ", zone, 1);
    ::tzset();
    const auto start = static_cast<std::time_t>(ReadLittleEndian(data + 1, 8) % kSpan);
    const auto hoursBack = static_cast<std::int64_t>(ReadLittleEndian(data + 9, 2));
    const std::string text(reinterpret_cast<const char*>(data) + kHeader, size - kHeader);

    bool parsed = false;
    try {
        const CronSchedule schedule = JobEngine::Scheduler::parse_cron_expression(text);
        parsed = true;
        CheckFields(schedule);
        CheckMatch(schedule, start, std::strcmp(zone, "UTC") == 0);
    } catch (const std::invalid_argument& e) {
        Require(std::strcmp(e.what(), ("Invalid cron expression: " + text).c_str()) == 0);
    }

    static const bool clockSet = [] {
        JobEngine::SetNextExecutionClock(FixedNow);
        return true;
    }();
    (void)clockSet;
    g_now = start;
    JobEngine::ScheduledJobInfo job;
    job.job.CronExpression = text;
    job.job.Frequency = 0;
    if ((setup & 16) != 0) job.job.End = start + 366 * 86400;
    job.LastExecution = hoursBack == 0 ? 0 : start - hoursBack * 3600;
    try {
        const JobEngine::Datetime_t next = job.calcNextExecution(start, (setup & 8) != 0 ? 2 : 0);
        // Only an expression the reader takes gets this far.
        Require(parsed);
        Require(next == 0 || next >= start);
        Require(next == 0 || job.job.End == JobEngine::ScheduledJob::kDefaultEnd ||
                next <= job.job.End);
    } catch (const std::invalid_argument&) {
        Require(!parsed);
    }
    return 0;
}
