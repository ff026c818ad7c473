// ScheduledJobInfo::calcNextExecution lives with the scheduler, which owns
// cron expressions and the generator shared by all jobs' first runs.
#include "jobengine/sched/NextExecution.h"

#include <atomic>
#include <boost/random/mersenne_twister.hpp>
#include <boost/random/seed_seq.hpp>
#include <boost/random/uniform_int_distribution.hpp>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>

#include "core/logging/logsite.h"
#include "core/security/random.h"
#include "jobengine/records/ScheduledJobInfo.h"
#include "jobengine/sched/CronSchedule.h"

namespace JobEngine {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// The widest period a first run is spread over.
constexpr std::int64_t kMaxDrawPeriod = std::numeric_limits<std::int32_t>::max();

std::atomic<WallClockSource_t> g_clock{nullptr};

Datetime_t Now() {
    return scheduler_now();
}

// Created on first use (a thread-safe one-time initialisation) from the
// operating system's random source. Draws take no lock of their own: every
// computation runs under the job queue's lock.
boost::random::mt19937& Generator() {
    static boost::random::mt19937 generator = [] {
        const std::uint64_t random = ywCore::CryptoRandom::GetRandom();
        boost::random::seed_seq seeds{static_cast<std::uint32_t>(random),
                                      static_cast<std::uint32_t>(random >> 32)};
        return boost::random::mt19937(seeds);
    }();
    return generator;
}

// Server-given times and periods can leave the 64-bit range; such a sum
// stays at the bound and marks the candidate as lying beyond any end.
struct SaturatingSum {
    bool saturated = false;

    std::int64_t Add(std::int64_t a, std::int64_t b) {
        std::int64_t sum = 0;
        if (!__builtin_add_overflow(a, b, &sum)) return sum;
        saturated = true;
        return b > 0 ? kMax : kMin;
    }
};

// For comparisons only: a difference that does not fit stays at the bound.
std::int64_t ClampedDifference(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    return b < 0 ? kMax : kMin;
}

// The first match of the cron expression at or after `from` (local time,
// minute resolution); 0 with saturated set when the time cannot be shown.
Datetime_t CronMatchFrom(const Scheduler::CronSchedule& schedule, Datetime_t from,
                         bool& saturated) {
    const std::time_t begin = static_cast<std::time_t>(from);
    std::tm local{};
    if (saturated || localtime_r(&begin, &local) == nullptr) {
        saturated = true;
        return 0;
    }
    std::tm match = Scheduler::next_cron_match(local, schedule);
    return static_cast<Datetime_t>(std::mktime(&match));
}

// How far ahead of now the schedule can put a run: one period, or the
// interval to the cron expression's next match. 0 when it cannot tell.
std::int64_t ScheduleLead(const ScheduledJob& job, Datetime_t now) {
    if (job.Frequency > 0) return job.Frequency;
    bool saturated = false;
    const Datetime_t next =
        CronMatchFrom(Scheduler::parse_cron_expression(job.CronExpression), now, saturated);
    return saturated ? 0 : ClampedDifference(next, now);
}

}  // namespace

Datetime_t scheduler_now() {
    const WallClockSource_t source = g_clock.load();
    return source != nullptr ? source() : now_datetime();
}

WallClockSource_t SetNextExecutionClock(WallClockSource_t source) {
    return g_clock.exchange(source);
}

bool LiesAheadOfClock(const ScheduledJobInfo& job, Datetime_t now) {
    const ScheduledJob& schedule = job.job;
    if (schedule.IsOneShot || job.NextExecution == 0) return false;
    if (schedule.RunOnce && job.LastExecution != 0) return false;
    // A schedule that has not started may lie ahead by as much as its start.
    const Datetime_t base = schedule.Start > now ? schedule.Start : now;
    std::int64_t lead = schedule.RunOnce ? schedule.InitialWait : 0;
    if (!schedule.RunOnce) {
        try {
            lead = ScheduleLead(schedule, base);
        } catch (const std::exception&) {
            // An expression that does not parse has no next run to move.
            return false;
        }
    }
    if (lead < 0) lead = 0;
    const std::int64_t wait = schedule.InitialWait > 0 ? schedule.InitialWait : 0;
    // Normally LastExecution is at most now, and NextExecution at most one
    // lead after it or one initial wait after now.
    SaturatingSum sum;
    const Datetime_t lastBound = sum.Add(now, lead);
    const Datetime_t nextBound = sum.Add(sum.Add(base, sum.Add(lead, lead)), wait);
    if (sum.saturated) return false;
    return job.LastExecution > lastBound || job.NextExecution > nextBound;
}

void SeedNextExecutionDraws(std::uint32_t seed) {
    Generator().seed(seed);
}

Datetime_t ScheduledJobInfo::calcNextExecution(const Datetime_t& floor, int flags) const {
    const std::string tag = "JobID[" + zv::uuid::to_string(JobID) + "]: ";
    const Datetime_t F = floor;
    const Datetime_t S = job.Start;
    const Datetime_t E = job.End;
    const std::int64_t P = job.Frequency;
    const std::int64_t W = job.InitialWait;
    // The default end, 2038-01-19T03:14:07Z, stands for a schedule without
    // an end, so that default jobs keep running after that date.
    const bool has_end = E != ScheduledJob::kDefaultEnd;

    if (has_end && E < F) {
        YW_LOG_VERBOSE << tag << "floor=" << print_datetime(F) << ", jobEnd=" << print_datetime(E)
                       << ", this job is no longer active.";
        return 0;
    }
    if (S > F) {
        YW_LOG_VERBOSE << tag << "floor=" << print_datetime(F) << ", jobStart=" << print_datetime(S)
                       << ", this job's schedule doesn't start until sometime in the future.";
        return calcNextExecution(S, flags);
    }

    const Datetime_t N = Now();
    Datetime_t L = LastExecution;
    YW_LOG_VERBOSE << tag << "LastExecution=" << print_datetime(L) << ", now=" << print_datetime(N)
                   << ", floor=" << print_datetime(F) << ", flags=" << flags
                   << ", RunOnce=" << (job.RunOnce ? 1 : 0) << ", Frequency=" << print_secs(P)
                   << ", start=" << print_datetime(S);

    if (!job.RunOnce && L > N) {
        // After a step of the wall clock: a last run further ahead than the
        // schedule's lead, or any last run ahead when asked to compute from
        // now, counts as a run now.
        SaturatingSum bound;
        const Datetime_t latest = bound.Add(N, ScheduleLead(job, N));
        if ((flags & kNextFromNow) != 0 || (!bound.saturated && L > latest)) {
            YW_LOG_WARN << tag << "LastExecution [" << print_datetime(L) << "] lies ahead of now ["
                        << print_datetime(N)
                        << "] further than the schedule allows: the next execution is computed "
                           "from now";
            L = N;
        }
    }
    SaturatingSum sum;
    Datetime_t T = 0;
    if (job.RunOnce) {
        T = sum.Add(F, W);
        YW_LOG_VERBOSE << tag << "next calculated execution time [" << print_datetime(T)
                       << "], floor=" << print_datetime(F) << ", InitialWait=" << print_secs(W);
    } else if (P <= 0) {
        const Datetime_t B = L >= F ? sum.Add(L, 1) : F;
        const Scheduler::CronSchedule schedule =
            Scheduler::parse_cron_expression(job.CronExpression);
        T = CronMatchFrom(schedule, B, sum.saturated);
        YW_LOG_VERBOSE << tag << "next calculated execution time [" << print_datetime(T)
                       << "], crontab [" << job.CronExpression << "]";
    } else {
        if ((flags & 2) != 0 && W > 0) {
            T = sum.Add(N, W);
            YW_LOG_VERBOSE << tag << "next calculated execution time [" << print_datetime(T)
                           << "], delay=" << print_secs(W);
        } else {
            T = sum.Add(L, P);
            YW_LOG_VERBOSE << tag << "next calculated execution time [" << print_datetime(T)
                           << "], period=" << print_secs(P);
        }
        if (!sum.saturated && T < F && L != 0) {
            // The first point of the grid L + kP at or after the floor.
            const std::int64_t span = ClampedDifference(F, L);
            T = sum.Add(L, P * (span / P));
            if (T < F) T = sum.Add(T, P);
            YW_LOG_VERBOSE << tag << "next calculated execution time [" << print_datetime(T)
                           << "], multi-period, floor=" << print_datetime(F)
                           << ", period=" << print_secs(P);
        } else if (!sum.saturated && T < F) {
            // A period beyond the signed 32-bit range is spread over its
            // largest value, never over an empty or negative range.
            const std::int64_t spread = P < kMaxDrawPeriod ? P : kMaxDrawPeriod;
            boost::random::uniform_int_distribution<std::int32_t> draw(
                0, static_cast<std::int32_t>(spread));
            T = sum.Add(F, draw(Generator()));
            YW_LOG_VERBOSE << tag << "next calculated execution time [" << print_datetime(T)
                           << "], job hasn't been run for a while, floor=" << print_datetime(F)
                           << ", period=" << print_secs(P);
        }
    }

    if (sum.saturated) {
        YW_LOG_WARN << tag
                    << "next calculated execution time lies beyond the representable range, "
                       "this job has no further run";
        return 0;
    }

    if (T < N) {
        const std::int64_t behind = ClampedDifference(N, T);
        const std::int64_t since = ClampedDifference(T, L);
        const bool use_now = behind >= since;
        YW_LOG_WARN << tag << "next calculated execution time [" << print_datetime(T)
                    << "] is in the past, now [" << print_datetime(N) << "], difference ["
                    << print_secs(behind) << "], since last [" << print_secs(since)
                    << "], use now [" << (use_now ? 1 : 0) << "]";
        if (use_now) T = N;
    }

    YW_LOG_VERBOSE << tag << "next calculated execution time [" << print_datetime(T)
                   << "], jobEnd [" << print_datetime(E) << "]";
    if (has_end && T > E) {
        YW_LOG_WARN << tag << "next calculated execution time [" << print_datetime(T)
                    << "] is outside enabled range [" << print_datetime(E) << "]";
        return 0;
    }
    return T;
}

}  // namespace JobEngine
