#include "jobengine/sched/UpdateJobRequest.h"

#include <string>

#include "core/errors/BasicException.h"
#include "jobengine/records/JsonValues.h"

namespace JobEngine {

UpdateJobRequest UpdateJobRequest::from_json(const zv::rjson& value) {
    UpdateJobRequest request;
    request.JobId = json_get_uuid(value, "JobId");
    const zv::rjson job = value.at("Job");
    if (!job.is_null()) request.Job = ScheduledJob::from_json(job);
    request.ExecuteImmediately = value.get_value_or_default("ExecuteImmediately", false);
    return request;
}

void UpdateJobRequest::to_json(zv::rjson& value) const {
    if (value.is_null()) value.assign(zv::rjson::object());
    zv::rjson members = zv::rjson::object();
    members.add("JobId", zv::uuid::to_string(JobId));
    members.add("ExecuteImmediately", ExecuteImmediately);
    value.get_or_add("JobId").assign(members.at("JobId"));
    value.get_or_add("Job").assign(ScheduledJob::to_json(Job));
    value.get_or_add("ExecuteImmediately").assign(members.at("ExecuteImmediately"));
}

}  // namespace JobEngine
