#pragma once
// What ScheduledJobInfo::calcNextExecution shares across jobs: the wall
// clock it reads, which the job queue and the timer read too, and the
// generator of the first runs' random offsets. The generator is seeded once
// per process from the operating system's random source, so agents started
// together spread their first runs differently.
//
// A step of the wall clock (an NTP correction, a restored VM) can leave a
// job's LastExecution or NextExecution ahead of now. Where one lies further
// ahead than the job's schedule could ever put it (more than one period, or
// for a cron job more than the interval to its next match), the times are
// the old clock's, not the job's: its next execution is computed from now,
// and the line that says so is logged.
#include <cstdint>

#include "jobengine/records/TimeText.h"

namespace JobEngine {

class ScheduledJobInfo;

using WallClockSource_t = Datetime_t (*)();

// The flag of calcNextExecution that computes from now: a LastExecution
// ahead of now counts as a run now.
constexpr int kNextFromNow = 4;

// The wall clock of the scheduler in whole seconds: the system clock unless
// a test set its own.
Datetime_t scheduler_now();

// Replaces the clock the scheduler reads as "now" and returns the one it
// replaced; nullptr restores the system clock. Only tests call it.
WallClockSource_t SetNextExecutionClock(WallClockSource_t source);

// Whether the job's LastExecution or NextExecution lies further ahead of
// `now` than its schedule allows (see above). A one-shot job, a run-once
// job that has run, and a job without a further run never do.
bool LiesAheadOfClock(const ScheduledJobInfo& job, Datetime_t now);

// Restarts the shared generator from a fixed seed, so that a test can check
// the draws. Only tests call it.
void SeedNextExecutionDraws(std::uint32_t seed);

}  // namespace JobEngine
