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
        // Ended by a signal while past a limit: the limit, not a cancel.
        {-15, "", "cut", err, FinishedJobState::Failed,
         "job standard error exceeds the limit of [64] bytes", ""},
        {-15, "", "", out, FinishedJobState::Failed, "job output exceeds the limit of [64] bytes",
         ""},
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

// A job's error text in a log line keeps its first 4 KiB and names its
// whole length; the result keeps all of it.
TEST_F(ResultsOutcome, LongErrorTextsAreCutInTheLogLine) {
    const auto job = OutcomeJob();
    const std::string error(40960, 'e');
    JobEngine::ProcessFinishedJobs record;
    ASSERT_TRUE(JobEngine::process_finished_jobs(record, job, zv::uuid::Generate(), 1, "", error));
    EXPECT_EQ(record.FinishedJobs[0].Job.Result.Error, error);
    bool found = false;
    for (const std::string& line : zvtest::LogTexts()) {
        if (line.find("failed with exit code 1; ") == std::string::npos) continue;
        found = true;
        EXPECT_LT(line.size(), 4096u + 200u);
        EXPECT_NE(line.find(std::string(4096, 'e') + "... [40960 bytes in all]"),
                  std::string::npos);
    }
    EXPECT_TRUE(found);
}

}  // namespace
