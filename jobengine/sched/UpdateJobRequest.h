#pragma once
// The body of an "UpdateJob" request: which job, its new schedule and
// description, and whether it becomes due at once.
#include "core/errors/ErrorText.h"
#include "core/text/rjson.h"
#include "jobengine/records/ScheduledJob.h"

namespace JobEngine {

struct UpdateJobRequest {
    zv::uuid::uuid_t JobId{};
    ScheduledJob Job;
    bool ExecuteImmediately = false;

    // "JobId" (UUID text, required), "Job" (required, null for the default
    // job) and "ExecuteImmediately" (optional boolean); the readers' errors
    // pass to the caller, a value that is no object raises "Not an object".
    static UpdateJobRequest from_json(const zv::rjson& value);
    // Writes the three members into the object (null becomes one), replacing
    // those that exist.
    void to_json(zv::rjson& value) const;
};

}  // namespace JobEngine
