#pragma once
// A scheduled job as the engine keeps it: the request, its identifier and
// its last and next execution times. Shared between the store's results,
// the queue, the running jobs and the results through ScheduledJobInfo_ptr_t.
#include <memory>

#include "core/errors/ErrorText.h"
#include "jobengine/records/ScheduledJob.h"
#include "jobengine/records/ScheduledJobRow.h"
#include "jobengine/records/TimeText.h"

namespace JobEngine {

class ScheduledJobInfo {
public:
    ScheduledJobInfo() = default;
    // From a stored row: the columns as stored, the description through
    // JobDescription::from_job_detail_json. An unreadable JobID raises
    // "invalid uuid string"; a missing text raises std::invalid_argument.
    explicit ScheduledJobInfo(const ScheduledJobRow& row);
    virtual ~ScheduledJobInfo() = default;

    // The job's next execution at or after `floor` from its schedule window,
    // run-once flag, cron expression or period and initial wait; 0 when it
    // has no further run. Flag 2: the initial wait counts from now. Defined
    // with the scheduler, which owns cron expressions and the shared draw.
    Datetime_t calcNextExecution(const Datetime_t& floor, int flags) const;

    zv::uuid::uuid_t JobID{};
    ScheduledJob job;
    Datetime_t LastExecution = 0;
    Datetime_t NextExecution = 0;
};

using ScheduledJobInfo_ptr_t = std::shared_ptr<ScheduledJobInfo>;

}  // namespace JobEngine
