#pragma once
// One row of the job table as the store reads it: the texts point into the
// statement's current row (null for a NULL column) and the deciphered job
// description is owned, wiped when the record goes.
#include <cstdint>
#include <string>

namespace JobEngine {

struct ScheduledJobRow {
    ScheduledJobRow() = default;
    ~ScheduledJobRow();
    ScheduledJobRow(const ScheduledJobRow&) = delete;
    ScheduledJobRow& operator=(const ScheduledJobRow&) = delete;

    // Takes the deciphered text; JobDescription then points at it.
    void set_job_description(std::string deciphered);

    const char* JobID = nullptr;
    const char* Namespace = nullptr;
    std::int64_t Start = 0;
    std::int64_t End = 0;
    std::int64_t Frequency = 0;
    std::string DecipheredJobDescription;
    const std::string* JobDescription = nullptr;
    const char* NotificationAddress = nullptr;
    const char* State = nullptr;
    bool OneShot = false;
    std::int64_t Delay = 0;
    const char* CronExpression = nullptr;
    bool RunOnce = false;
    const char* TimeZone = nullptr;
    std::int64_t LastExecution = 0;
    std::int64_t NextExecution = 0;
};

}  // namespace JobEngine
