#pragma once
// The records behind the "ProcessFinishedJobs" and "ProcessJobProgress"
// texts: the outcome of one finished execution of a scheduled job, and one
// progress block of a running one. The same finished-job text is sent and
// kept as the stored result until the server acknowledges it, so its bytes
// are both the wire format and the stored format.
#include <cstdint>
#include <string>
#include <vector>

#include "core/errors/ErrorText.h"
#include "core/text/rjson.h"
#include "jobengine/records/TimeText.h"

namespace JobEngine {

enum class FinishedJobState : int { Finished = 0, Canceled = 1, Failed = 2, Running = 3 };

// 0 "Finished", 1 "Canceled", 3 "Running", any other value "Failed".
std::string finished_job_state_name(FinishedJobState state);
// Byte for byte: "Finished", "Canceled", "Running"; any other text, the
// empty one included, is Failed.
FinishedJobState finished_job_state_from_name(const std::string& name);

// Every reader below takes an object, requires each member it names (looked
// up in the order written) and lets the JSON readers' errors through; a
// writer returns the root of a new document and raises only the time
// writer's range error.

struct FinishedJobResult {
    // The execution's id, although the member is called "JobId".
    zv::uuid::uuid_t JobId{};
    FinishedJobState State = FinishedJobState::Failed;
    // Base64 of the job output's "data" text.
    std::string Output;
    // Empty means no error; written as null.
    std::string Error;
    bool IsResultStreamed = false;
    std::string ResultContent = "FinalResult";

    static zv::rjson SerializeToJson(const FinishedJobResult& result);
    static FinishedJobResult deserializeFromJson(const zv::rjson& object);
    // Output decoded from Base64; a character outside its alphabet raises
    // the decoder's error.
    std::string DecodedOutput() const;
};

struct FinishedJob {
    zv::uuid::uuid_t ScheduledJobId{};
    Datetime_t LastExecution = 0;
    // The server's own State text of the job's schedule, unchanged.
    std::string State;
    FinishedJobResult Result;

    static zv::rjson SerializeToJson(const FinishedJob& job);
    // A null "Result" gives the default result.
    static FinishedJob deserializeFromJson(const zv::rjson& object);
};

struct FinishedJobInfo {
    // The description's ResultTTL, without the stored copy's extension.
    std::int64_t ResultTTL = 300;
    FinishedJob Job;

    static zv::rjson SerializeToJson(const FinishedJobInfo& info);
    // A null "FinishedJob" gives the default finished job.
    static FinishedJobInfo deserializeFromJson(const zv::rjson& object);
};

struct ProcessFinishedJobs {
    std::string NotificationUri;
    std::vector<FinishedJobInfo> FinishedJobs;

    // There is no reader of a whole message.
    static zv::rjson SerializeToJson(const ProcessFinishedJobs& message);
    // The same text as SerializeToJson(message).write(), written straight
    // from the record into one string of about its final size: a large
    // output is then held once more, not once per document level.
    static std::string WriteJson(const ProcessFinishedJobs& message);
};

struct JobProgress {
    // The job's JobID, not the execution's id.
    zv::uuid::uuid_t JobId{};
    std::string NotificationUri;
    std::string State;
    std::string Progress;

    // Members "JobId", "State", "NotificationUri", "Progress" in this order.
    static zv::rjson SerializeToJson(const JobProgress& progress);
    static JobProgress deserializeFromJson(const zv::rjson& object);
};

}  // namespace JobEngine
