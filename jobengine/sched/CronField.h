#pragma once
// One field of a cron expression: the values it selects inside its type's
// range. An empty set selects every value.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace JobEngine {
namespace Scheduler {

class CronField {
public:
    enum FieldType : int { Minute = 0, Hour = 1, DayOfMonth = 2, Month = 3, DayOfWeek = 4 };

    CronField() = default;
    // An empty field with the range of its type.
    explicit CronField(FieldType type);

    // The smallest value not below / above `value`, if any.
    std::optional<std::int32_t> first_at_or_after(std::int32_t value) const;
    std::optional<std::int32_t> first_after(std::int32_t value) const;

    std::set<std::int32_t> values;
    std::int32_t min = 0;
    std::int32_t max = 0;
};

// The names a month and a day of week may be written as, in lower case
// ("jan" 1 .. "dec" 12, "sun" 0 .. "sat" 6). Built once, never changed.
const std::map<std::string, std::int32_t>& month_names();
const std::map<std::string, std::int32_t>& weekday_names();

}  // namespace Scheduler
}  // namespace JobEngine
