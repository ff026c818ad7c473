// The finished-job and progress records: their texts, their readers and the
// state names.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "core/errors/ErrorText.h"
#include "core/text/rjson.h"
#include "jobengine/exec/FinishedJobs.h"

namespace {

using JobEngine::FinishedJob;
using JobEngine::FinishedJobInfo;
using JobEngine::FinishedJobResult;
using JobEngine::FinishedJobState;
using JobEngine::JobProgress;
using JobEngine::ProcessFinishedJobs;

const zv::uuid::uuid_t kJob = zv::uuid::FromText("00112233-4455-6677-8899-aabbccddeeff");
const zv::uuid::uuid_t kExec = zv::uuid::FromText("ffeeddcc-bbaa-9988-7766-554433221100");

FinishedJobInfo SampleInfo(FinishedJobState state, std::int64_t ttl) {
    FinishedJobInfo info;
    info.ResultTTL = ttl;
    info.Job.ScheduledJobId = kJob;
    info.Job.LastExecution = 1700000000;
    info.Job.State = "Active \"q\"\n";
    info.Job.Result.JobId = kExec;
    info.Job.Result.State = state;
    info.Job.Result.Output = "YWJj";
    info.Job.Result.Error = "bad/\x01";
    info.Job.Result.IsResultStreamed = true;
    info.Job.Result.ResultContent = "Partial";
    return info;
}

// The message text written straight from the record (WriteJson) is the
// document's text byte for byte.
TEST(ResultsMessages, ErrorIsNullWhenEmptyAndEscapesFollowTheDefaultWriter) {
    ProcessFinishedJobs message;
    message.NotificationUri = "n";
    FinishedJobInfo info = SampleInfo(FinishedJobState::Canceled, 90061);
    message.FinishedJobs.push_back(info);
    info.Job.Result.Error.clear();
    info.ResultTTL = 86400;
    message.FinishedJobs.push_back(info);
    const std::string entry =
        "{\"ResultTTL\":\"%TTL%\",\"FinishedJob\":{\"ScheduledJobId\":"
        "\"00112233-4455-6677-8899-aabbccddeeff\",\"LastExecution\":\"2023-11-14T22:13:20Z\","
        "\"State\":\"Active \\\"q\\\"\\n\",\"Result\":{\"JobId\":"
        "\"ffeeddcc-bbaa-9988-7766-554433221100\",\"State\":\"Canceled\",\"Output\":\"YWJj\","
        "\"Error\":%ERR%,\"IsResultStreamed\":true,\"ResultContent\":\"Partial\"}}}";
    auto fill = [&](const std::string& ttl, const std::string& error) {
        std::string text = entry;
        text.replace(text.find("%TTL%"), 5, ttl);
        text.replace(text.find("%ERR%"), 5, error);
        return text;
    };
    const std::string text = "{\"NotificationUri\":\"n\",\"FinishedJobs\":[" +
                             fill("1.01:01:01", "\"bad/\\u0001\"") + "," +
                             fill("1.00:00:00", "null") + "]}";
    EXPECT_EQ(ProcessFinishedJobs::SerializeToJson(message).write(), text);
    EXPECT_EQ(ProcessFinishedJobs::WriteJson(message), text);

    ProcessFinishedJobs empty;
    EXPECT_EQ(ProcessFinishedJobs::SerializeToJson(empty).write(),
              "{\"NotificationUri\":\"\",\"FinishedJobs\":[]}");
    EXPECT_EQ(ProcessFinishedJobs::WriteJson(empty),
              "{\"NotificationUri\":\"\",\"FinishedJobs\":[]}");
    // Control characters, quotes, backslashes and bytes above 0x7f in every
    // text member, one entry with the defaults.
    ProcessFinishedJobs odd;
    odd.NotificationUri = std::string("u\\\"\x7f\xc3\xa9\x00z", 9);
    FinishedJobInfo strange = SampleInfo(FinishedJobState::Running, -5);
    strange.Job.Result.Output = std::string("\x1f\t\r/", 4);
    strange.Job.Result.ResultContent = "\b\f";
    odd.FinishedJobs = {strange, FinishedJobInfo()};
    EXPECT_EQ(ProcessFinishedJobs::WriteJson(odd),
              ProcessFinishedJobs::SerializeToJson(odd).write());

    FinishedJob job;
    EXPECT_EQ(FinishedJob::SerializeToJson(job).write(),
              "{\"ScheduledJobId\":\"00000000-0000-0000-0000-000000000000\",\"LastExecution\":"
              "\"1970-01-01T00:00:00Z\",\"State\":\"\",\"Result\":{\"JobId\":"
              "\"00000000-0000-0000-0000-000000000000\",\"State\":\"Failed\",\"Output\":\"\","
              "\"Error\":null,\"IsResultStreamed\":false,\"ResultContent\":\"FinalResult\"}}");
}

TEST(ResultsMessages, EveryStateAndResultTtlRoundTrips) {
    for (int state = 0; state <= 3; ++state) {
        for (std::int64_t ttl : {std::int64_t(0), std::int64_t(300), std::int64_t(2147483647)}) {
            SCOPED_TRACE("state " + std::to_string(state) + " ttl " + std::to_string(ttl));
            const FinishedJobInfo written = SampleInfo(static_cast<FinishedJobState>(state), ttl);
            const std::string text = FinishedJobInfo::SerializeToJson(written).write();
            const FinishedJobInfo read =
                FinishedJobInfo::deserializeFromJson(zv::rjson::parse(text));
            EXPECT_EQ(read.ResultTTL, ttl);
            EXPECT_EQ(read.Job.ScheduledJobId, kJob);
            EXPECT_EQ(read.Job.LastExecution, 1700000000);
            EXPECT_EQ(read.Job.State, written.Job.State);
            EXPECT_EQ(read.Job.Result.JobId, kExec);
            EXPECT_EQ(static_cast<int>(read.Job.Result.State), state);
            EXPECT_EQ(read.Job.Result.Output, "YWJj");
            EXPECT_EQ(read.Job.Result.Error, written.Job.Result.Error);
            EXPECT_TRUE(read.Job.Result.IsResultStreamed);
            EXPECT_EQ(read.Job.Result.ResultContent, "Partial");
            EXPECT_EQ(FinishedJobInfo::SerializeToJson(read).write(), text);
        }
    }
    FinishedJobResult noError;
    noError.JobId = kExec;
    const FinishedJobResult back = FinishedJobResult::deserializeFromJson(
        zv::rjson::parse(FinishedJobResult::SerializeToJson(noError).write()));
    EXPECT_EQ(back.Error, "");
    EXPECT_EQ(back.State, FinishedJobState::Failed);
}

TEST(ResultsMessages, ProgressMembersComeInTheirOwnOrderAndReadBack) {
    JobProgress progress;
    progress.JobId = kJob;
    progress.NotificationUri = "n";
    progress.State = "s";
    progress.Progress = "{\"p\":1}";
    const std::string text = JobProgress::SerializeToJson(progress).write();
    EXPECT_EQ(text,
              "{\"JobId\":\"00112233-4455-6677-8899-aabbccddeeff\",\"State\":\"s\","
              "\"NotificationUri\":\"n\",\"Progress\":\"{\\\"p\\\":1}\"}");
    const JobProgress read = JobProgress::deserializeFromJson(zv::rjson::parse(text));
    EXPECT_EQ(read.JobId, kJob);
    EXPECT_EQ(read.NotificationUri, "n");
    EXPECT_EQ(read.State, "s");
    EXPECT_EQ(read.Progress, progress.Progress);
}

TEST(ResultsMessages, ReadersReportTheFirstProblemAndTakeNullForDefaults) {
    const std::string result =
        "{\"JobId\":\"ffeeddcc-bbaa-9988-7766-554433221100\",\"State\":null,\"Output\":null,"
        "\"Error\":null,\"IsResultStreamed\":null,\"ResultContent\":\"FinalResult\"}";
    const FinishedJobResult nulls =
        FinishedJobResult::deserializeFromJson(zv::rjson::parse(result));
    EXPECT_EQ(nulls.State, FinishedJobState::Failed);
    EXPECT_EQ(nulls.Output, "");
    EXPECT_FALSE(nulls.IsResultStreamed);

    const FinishedJobInfo nullJob = FinishedJobInfo::deserializeFromJson(
        zv::rjson::parse("{\"ResultTTL\":\"00:05:00\",\"FinishedJob\":null}"));
    EXPECT_EQ(nullJob.ResultTTL, 300);
    EXPECT_EQ(nullJob.Job.Result.State, FinishedJobState::Failed);
    EXPECT_EQ(nullJob.Job.Result.ResultContent, "FinalResult");
    EXPECT_TRUE(zv::uuid::IsNil(nullJob.Job.ScheduledJobId));

    struct Case {
        std::string text;
        std::function<void(const zv::rjson&)> read;
        std::string error;
    };
    auto info = [](const zv::rjson& v) { FinishedJobInfo::deserializeFromJson(v); };
    auto res = [](const zv::rjson& v) { FinishedJobResult::deserializeFromJson(v); };
    auto job = [](const zv::rjson& v) { FinishedJob::deserializeFromJson(v); };
    auto withResult = [&](const std::string& from, const std::string& to) {
        std::string text = result;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const Case cases[] = {
        {"{\"ResultTTL\":\"00:05:00\"}", info, "Key not found"},
        {"{\"ResultTTL\":\"00:05:00\",\"FinishedJob\":\"x\"}", info, "Not an object"},
        {withResult("\"IsResultStreamed\":null", "\"IsResultStreamed\":\"true\""), res,
         "JSON value is not a boolean.  Cannot convert it to a bool."},
        {withResult("\"ffeeddcc-bbaa-9988-7766-554433221100\"", "null"), res,
         "invalid uuid string"},
        {withResult("\"Output\":null", "\"Output\":5"), res,
         "JSON value is not a string.  Cannot convert it to a string."},
        {"{\"ScheduledJobId\":\"00112233-4455-6677-8899-aabbccddeeff\",\"LastExecution\":"
         "\"1970-01-01T00:00:00Z\",\"State\":\"\",\"Result\":[]}",
         job, "Not an object"},
        {"[]", res, "Not an object"},
    };
    for (const Case& c : cases) {
        try {
            c.read(zv::rjson::parse(c.text));
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), c.error) << c.text;
        }
    }
}

TEST(ResultsMessages, StateNamesAreExactAndEverythingElseIsFailed) {
    EXPECT_EQ(JobEngine::finished_job_state_name(FinishedJobState::Finished), "Finished");
    EXPECT_EQ(JobEngine::finished_job_state_name(FinishedJobState::Canceled), "Canceled");
    EXPECT_EQ(JobEngine::finished_job_state_name(FinishedJobState::Failed), "Failed");
    EXPECT_EQ(JobEngine::finished_job_state_name(FinishedJobState::Running), "Running");
    EXPECT_EQ(JobEngine::finished_job_state_name(static_cast<FinishedJobState>(7)), "Failed");
    EXPECT_EQ(JobEngine::finished_job_state_name(static_cast<FinishedJobState>(-1)), "Failed");
    EXPECT_EQ(JobEngine::finished_job_state_from_name("Running"), FinishedJobState::Running);
    EXPECT_EQ(JobEngine::finished_job_state_from_name("Canceled"), FinishedJobState::Canceled);
    for (const char* text : {"finished", "Succeeded", "", "Finished "}) {
        EXPECT_EQ(JobEngine::finished_job_state_from_name(text), FinishedJobState::Failed) << text;
    }
}

TEST(ResultsMessages, DecodedOutputUndoesTheBase64) {
    FinishedJobResult result;
    result.Output = "YWJj";
    EXPECT_EQ(result.DecodedOutput(), "abc");
    result.Output = "YQ==";
    EXPECT_EQ(result.DecodedOutput(), "a");
    EXPECT_EQ(result.Output, "YQ==");
    result.Output = "Y!Jj";
    EXPECT_ANY_THROW(result.DecodedOutput());
}

}  // namespace
