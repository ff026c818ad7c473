#pragma once
// One row of the job table as the store reads it: the texts point into the
// statement's current row (nothing for a NULL column) and the deciphered job
// description is owned, wiped when the record goes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace JobEngine {

struct ScheduledJobRow {
    ScheduledJobRow() = default;
    ~ScheduledJobRow();
    ScheduledJobRow(const ScheduledJobRow&) = delete;
    ScheduledJobRow& operator=(const ScheduledJobRow&) = delete;

    // Takes the deciphered text; JobDescription then points at it.
    void set_job_description(std::string deciphered);

    std::optional<std::string_view> JobID;
    std::optional<std::string_view> Namespace;
    std::int64_t Start = 0;
    std::int64_t End = 0;
    std::int64_t Frequency = 0;
    std::string DecipheredJobDescription;
    const std::string* JobDescription = nullptr;
    std::optional<std::string_view> NotificationAddress;
    std::optional<std::string_view> State;
    bool OneShot = false;
    std::int64_t Delay = 0;
    std::optional<std::string_view> CronExpression;
    bool RunOnce = false;
    std::optional<std::string_view> TimeZone;
    std::int64_t LastExecution = 0;
    std::int64_t NextExecution = 0;
};

}  // namespace JobEngine
