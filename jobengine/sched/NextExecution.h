#pragma once
// What ScheduledJobInfo::calcNextExecution shares across jobs: the wall
// clock it reads and the generator of the first runs' random offsets. The
// generator is seeded once per process from the operating system's random
// source, so agents started together spread their first runs differently.
#include <cstdint>

#include "jobengine/records/TimeText.h"

namespace JobEngine {

using WallClockSource_t = Datetime_t (*)();

// Replaces the clock the computation reads as "now" and returns the one it
// replaced; nullptr restores the system clock. Only tests call it.
WallClockSource_t SetNextExecutionClock(WallClockSource_t source);

// Restarts the shared generator from a fixed seed, so that a test can check
// the draws. Only tests call it.
void SeedNextExecutionDraws(std::uint32_t seed);

}  // namespace JobEngine
