#include "jobengine/sched/CronField.h"

namespace JobEngine {
namespace Scheduler {

CronField::CronField(FieldType type) {
    static constexpr std::int32_t kRanges[][2] = {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 7}};
    min = kRanges[type][0];
    max = kRanges[type][1];
}

std::optional<std::int32_t> CronField::first_at_or_after(std::int32_t value) const {
    const auto found = values.lower_bound(value);
    if (found == values.end()) return std::nullopt;
    return *found;
}

std::optional<std::int32_t> CronField::first_after(std::int32_t value) const {
    const auto found = values.upper_bound(value);
    if (found == values.end()) return std::nullopt;
    return *found;
}

const std::map<std::string, std::int32_t>& month_names() {
    static const std::map<std::string, std::int32_t> names{
        {"jan", 1}, {"feb", 2}, {"mar", 3}, {"apr", 4},  {"may", 5},  {"jun", 6},
        {"jul", 7}, {"aug", 8}, {"sep", 9}, {"oct", 10}, {"nov", 11}, {"dec", 12}};
    return names;
}

const std::map<std::string, std::int32_t>& weekday_names() {
    static const std::map<std::string, std::int32_t> names{
        {"sun", 0}, {"mon", 1}, {"tue", 2}, {"wed", 3}, {"thu", 4}, {"fri", 5}, {"sat", 6}};
    return names;
}

}  // namespace Scheduler
}  // namespace JobEngine
