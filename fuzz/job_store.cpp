// The job store's statements with what the server's messages put into
// them: a scheduled job as "AddJob" carries it, stored and read back, its
// execution times written, the schedule replaced as "UpdateJob" replaces
// it, a result text stored and read back, and the jobs of a namespace
// cleared as "Clear" names it. The store lies in a folder of this process,
// with its key installed.
//
// One field a line: the job's JSON, the update's JSON, the namespace to
// clear, the output of an execution. Every value the store takes reads back as it was
// given, and each run leaves the store empty.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "core/errors/BasicException.h"
#include "core/errors/ErrorText.h"
#include "core/text/rjson.h"
#include "fuzz_support.h"
#include "job_fields.h"
#include "jobengine/agent/RequestSender.h"
#include "jobengine/records/JobResultInfo.h"
#include "jobengine/records/ScheduledJob.h"
#include "jobengine/store/DALStatus.h"
#include "jobengine/store/ScheduledJobStore.h"

namespace {

using JobEngine::DALStatus;
using JobEngine::ScheduledJob;
using zvfuzz::Require;

struct Store {
    Store() : folder("zvfuzz-store") {
        JobEngine::SetRequestSender([](ywAsyncRpcCommon::AgentMessage_t&) {});
        Require(store.SetSecret(std::string(64, 'A')));
        Require(store.Open(folder / "jobs.db", false, false));
    }
    zvfuzz::ScratchFolder folder;
    JobEngine::ScheduledJobStore store;
};

// The job as the message's reader makes it, or false.
bool ReadJob(const std::string& text, ScheduledJob& job) {
    try {
        job = ScheduledJob::from_json(zv::rjson::parse(text));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A result as the engine stores one: the record of an execution whose
// output is the text, as JSON.
void Results(JobEngine::ScheduledJobStore& store, const zv::uuid::uuid_t& jobId,
             const std::string& output) {
    const std::string text = zv::rjson::object().add("StdOut", output).write();
    JobEngine::JobResultInfo result;
    result.ExecId = zv::uuid::Generate();
    result.JobId = jobId;
    result.CreationTime = 1700000000;
    result.ResultTTL = 300;
    result.Results = text;
    Require(store.AddJobResult(result));
    const auto found = store.FindJobResult(result.ExecId);
    Require(found && found->JobId == jobId && found->Results == text);
    Require(found->CreationTime == result.CreationTime && found->ResultTTL == result.ResultTTL);
    Require(store.RemoveJobResult(result.ExecId).code == DALStatus::kSuccess);
    Require(!store.FindJobResult(result.ExecId));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Store fixture;
    JobEngine::ScheduledJobStore& store = fixture.store;
    const auto lines = zvfuzz::Lines(data, size);
    ScheduledJob job;
    if (lines.empty() || !ReadJob(lines[0], job)) return 0;

    const zv::uuid::uuid_t id = zv::uuid::Generate();
    Require(store.AddJob(id, job));
    auto found = store.FindJobByJobId(id);
    Require(found && found->JobID == id);
    Require(zvfuzz::SameStoredSchedule(found->job, job));

    found->LastExecution = job.Start;
    found->NextExecution = job.End;
    Require(store.UpdateScheduledJobExecution(*found));
    const auto timed = store.FindJobByJobId(id);
    Require(timed && timed->LastExecution == job.Start && timed->NextExecution == job.End);

    ScheduledJob update;
    if (lines.size() > 1 && ReadJob(lines[1], update)) {
        Require(store.UpdateScheduledJob(id, update, true).code == DALStatus::kSuccess);
        const auto updated = store.FindJobByJobId(id);
        Require(updated != nullptr);
        Require(zvfuzz::SameStoredSchedule(updated->job, update));
        job = update;
    }

    if (lines.size() > 3) Results(store, id, lines[3]);

    if (lines.size() > 2) {
        const std::string& jobNamespace = lines[2];
        Require(store.Clear(jobNamespace).code == DALStatus::kSuccess);
        Require(static_cast<bool>(store.FindJobByJobId(id)) !=
                (jobNamespace == job.Job.JobNamespace));
    }
    const bool stored = static_cast<bool>(store.FindJobByJobId(id));
    Require(store.RemoveJob(id, true).code ==
            (stored ? DALStatus::kSuccess : DALStatus::kNotFound));
    Require(store.EnumerateScheduledJobs().empty() && store.EnumerateJobResults().empty());
    return 0;
}
