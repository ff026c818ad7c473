// How a finished execution's exit code and streams become the state, error
// and output of its finished-job record.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../../tests/support/log_capture.h"
#include "core/errors/ErrorText.h"
#include "jobengine/exec/FinishedJobs.h"
#include "jobengine/exec/JobResultsManager.h"
#include "jobengine/records/ScheduledJobInfo.h"

namespace {

using JobEngine::FinishedJobState;
using JobEngine::JobStreamOverflow;

JobEngine::ScheduledJobInfo_ptr_t OutcomeJob() {
    auto job = std::make_shared<JobEngine::ScheduledJobInfo>();
    job->JobID = zv::uuid::Generate();
    job->LastExecution = 1700000000;
    job->job.NotificationAddress = "notify";
    job->job.State = "Active";
    job->job.Job.ResultTTL = 86400;
    return job;
}

struct OutcomeCase {
    int exit_code;
    std::string std_out;
    std::string std_err;
    JobStreamOverflow overflow;
    FinishedJobState state;
    std::string error;
    std::string output;
};

class ResultsOutcome : public zvtest::FreshLogCaptureTest {};

TEST_F(ResultsOutcome, ExitCodeAndStreamsGiveStateErrorAndOutput) {
    const std::string success = "{\"type\":\"result\",\"outcome\":\"success\",\"data\":\"abc\"}";
    const std::string failure =
        "{\"type\":\"result\",\"outcome\":\"failure\",\"error\":\"e\",\"data\":\"abc\"}";
    JobStreamOverflow out;
    out.std_out = true;
    out.limit = 64;
    JobStreamOverflow err;
    err.std_err = true;
    err.limit = 64;
    const OutcomeCase cases[] = {
        {0, success, "", {}, FinishedJobState::Finished, "", "YWJj"},
        {0, failure, "", {}, FinishedJobState::Failed, "e", "YWJj"},
        {0, "", "ignored", {}, FinishedJobState::Failed, "The document is empty.", ""},
        {3, "", "boom", {}, FinishedJobState::Failed, "boom", ""},
        {3, success, "", {}, FinishedJobState::Failed, "Exit code: 3 - No such process", ""},
        {-15, success, "x", {}, FinishedJobState::Canceled, "Job terminated by signal 15", ""},
        {-9, "", "", {}, FinishedJobState::Failed, "Job terminated by signal 9", ""},
        // A stream cut at its limit is never taken for the result.
        {0, success, "", out, FinishedJobState::Failed,
         "job output exceeds the limit of [64] bytes", ""},
        {3, "", "boo", err, FinishedJobState::Failed,
         "job standard error exceeds the limit of [64] bytes", ""},
        {0, success, "cut", err, FinishedJobState::Finished, "", "YWJj"},
        {-15, "", "cut", err, FinishedJobState::Canceled, "Job terminated by signal 15", ""},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE("exit " + std::to_string(c.exit_code) + " out " + c.std_out);
        const auto job = OutcomeJob();
        const zv::uuid::uuid_t exec = zv::uuid::Generate();
        JobEngine::ProcessFinishedJobs record;
        ASSERT_TRUE(JobEngine::process_finished_jobs(record, job, exec, c.exit_code, c.std_out,
                                                     c.std_err, c.overflow));
        ASSERT_EQ(record.FinishedJobs.size(), 1u);
        EXPECT_EQ(record.NotificationUri, "notify");
        const JobEngine::FinishedJobInfo& info = record.FinishedJobs[0];
        EXPECT_EQ(info.ResultTTL, 86400);
        EXPECT_EQ(info.Job.ScheduledJobId, job->JobID);
        EXPECT_EQ(info.Job.LastExecution, 1700000000);
        EXPECT_EQ(info.Job.State, "Active");
        EXPECT_EQ(info.Job.Result.JobId, exec);
        EXPECT_EQ(info.Job.Result.State, c.state);
        EXPECT_EQ(info.Job.Result.Error, c.error);
        EXPECT_EQ(info.Job.Result.Output, c.output);
        EXPECT_FALSE(info.Job.Result.IsResultStreamed);
        EXPECT_EQ(info.Job.Result.ResultContent, "FinalResult");
    }
}

TEST_F(ResultsOutcome, FailuresAreLoggedWithTheJobPrefix) {
    const auto job = OutcomeJob();
    const zv::uuid::uuid_t exec = zv::uuid::Generate();
    const std::string prefix = "JobID[" + zv::uuid::to_string(job->JobID) + "] ExecID[" +
                               zv::uuid::to_string(exec) + "]: ";
    JobEngine::ProcessFinishedJobs record;
    ASSERT_TRUE(JobEngine::process_finished_jobs(record, job, exec, 3, "", "boom"));
    ASSERT_TRUE(JobEngine::process_finished_jobs(record, job, exec, -9, "", ""));
    EXPECT_EQ(record.FinishedJobs.size(), 2u);
    EXPECT_TRUE(zvtest::AnyLogContains(prefix + "failed with exit code 3; boom"));
    EXPECT_TRUE(
        zvtest::AnyLogContains(prefix + "failed with signal 9; Job terminated by signal 9"));
}

}  // namespace
