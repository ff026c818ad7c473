#pragma once
// A server's request to run one job description on a schedule, as the
// "AddJob" and "UpdateJob" messages carry it.
#include <cstdint>
#include <string>

#include "core/text/rjson.h"
#include "jobengine/records/JobDescription.h"
#include "jobengine/records/TimeText.h"

namespace JobEngine {

class ScheduledJob {
public:
    // The default end of a schedule: the largest signed 32-bit count,
    // 2038-01-19T03:14:07Z.
    static constexpr Datetime_t kDefaultEnd = 2147483647;

    virtual ~ScheduledJob() = default;

    bool FUIW = false;
    Datetime_t Start = 0;
    Datetime_t End = kDefaultEnd;
    std::int64_t Frequency = 0;
    JobDescription Job;
    std::string NotificationAddress;
    Datetime_t RunAtTime = 0;
    std::string State;
    bool IsOneShot = false;
    std::int64_t InitialWait = 0;
    std::string CronExpression;
    bool RunOnce = false;
    std::string TimeZone;

    // The first error met ends the read and passes to the caller.
    static ScheduledJob from_json(const zv::rjson& object);
    // All 13 members, always, in their fixed order.
    static zv::rjson to_json(const ScheduledJob& job);
    // The compact JSON text for log lines, secrets masked; never raises.
    std::string log_str() const;
};

}  // namespace JobEngine
