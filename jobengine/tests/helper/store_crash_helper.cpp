// The crash-safety tests' writer: over the job database named by its
// argument it keeps 100 jobs and, round after round until it is killed,
// adds one result (printing its ExecId only once AddJobResult returned true)
// and then gives all 100 jobs the same new execution times inside one
// transaction. It prints "ready" once the jobs are in place.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/errors/ErrorText.h"
#include "jobengine/agent/AgentRequests.h"
#include "jobengine/store/ScheduledJobStore.h"

namespace {

constexpr int kJobs = 100;

void Print(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(STDOUT_FILENO, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        _exit(3);
    }
}

zv::uuid::uuid_t JobIdOf(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return zv::uuid::FromText(text);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    // No agent to ask for the key: the request goes nowhere.
    JobEngine::SetRequestSender([](ywAsyncRpcCommon::AgentMessage_t&) {});
    JobEngine::ScheduledJobStore store;
    if (!store.SetSecret(std::string(64, 'A')) || !store.Open(argv[1], false, false)) return 1;

    JobEngine::Datetime_t stamp = 1;
    {
        auto transaction = store.BeginTransaction();
        for (int n = 0; n < kJobs; ++n) {
            const auto found = store.FindJobByJobId(JobIdOf(n));
            if (found) {
                stamp = std::max(stamp, found->LastExecution + 1);
            } else if (!store.AddJob(JobIdOf(n), JobEngine::ScheduledJob())) {
                return 1;
            }
        }
        transaction->SetCommit(true);
    }
    Print("ready");

    for (;; ++stamp) {
        JobEngine::JobResultInfo result;
        result.ExecId = zv::uuid::Generate();
        result.JobId = JobIdOf(0);
        result.CreationTime = stamp;
        result.ResultTTL = 3600;
        result.Results = "round " + std::to_string(stamp);
        if (!store.AddJobResult(result)) return 1;
        Print(zv::uuid::to_string(result.ExecId));

        auto transaction = store.BeginTransaction();
        for (int n = 0; n < kJobs; ++n) {
            JobEngine::ScheduledJobInfo times;
            times.JobID = JobIdOf(n);
            times.LastExecution = stamp;
            times.NextExecution = stamp + 60;
            if (!store.UpdateScheduledJobExecution(times)) return 1;
        }
        transaction->SetCommit(true);
    }
}
