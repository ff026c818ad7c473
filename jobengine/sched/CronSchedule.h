#pragma once
// A parsed five-field cron expression and the search for the next local
// time it selects.
#include <ctime>
#include <string>

#include "jobengine/sched/CronField.h"

namespace JobEngine {
namespace Scheduler {

struct CronSchedule {
    CronField minute{CronField::Minute};
    CronField hour{CronField::Hour};
    CronField dayOfMonth{CronField::DayOfMonth};
    CronField month{CronField::Month};
    CronField dayOfWeek{CronField::DayOfWeek};
};

// Reads "minute hour day-of-month month day-of-week". Any syntax error, a
// value outside its field's range or a step of 0 throws
// std::invalid_argument "Invalid cron expression: " + text; ranges are
// checked before they are expanded, so a huge range costs nothing.
CronSchedule parse_cron_expression(const std::string& text);

// The first local time at or after `from` (minute resolution) that the
// schedule selects, normalised, seconds 0. Dates are normalised with the
// daylight-saving state in force at them. Never throws.
std::tm next_cron_match(const std::tm& from, const CronSchedule& schedule);

}  // namespace Scheduler
}  // namespace JobEngine
