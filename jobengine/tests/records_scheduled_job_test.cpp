// The scheduled job: the schedule JSON read and written, its log text, and
// the kept job built from a stored row.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "core/errors/BasicException.h"
#include "core/text/rjson.h"
#include "jobengine/records/JsonValues.h"
#include "jobengine/records/ScheduledJob.h"
#include "jobengine/records/ScheduledJobInfo.h"
#include "jobengine/records/ScheduledJobRow.h"
#include "tests/support/log_capture.h"

namespace {

using JobEngine::ScheduledJob;

const char kScheduleDefaultJob[] =
    R"({"JobNamespace":"Unknown","JobType":"Unknown","Timeout":"00:05:00","ResultTTL":"00:05:00",)"
    R"("JobConfiguration":"","Credential":null,"priority":"Normal",)"
    R"("hostAddress":{"address":"","addressType":"None"}})";

std::string ScheduleText(const std::string& members) {
    return R"({"Job":null,"NotificationAddress":"n")" + (members.empty() ? "" : "," + members) +
           "}";
}

TEST(ScheduledJobJson, MinimalScheduleWritesAllMembersInOrder) {
    const ScheduledJob job = ScheduledJob::from_json(zv::rjson::parse(ScheduleText("")));
    EXPECT_EQ(
        ScheduledJob::to_json(job).write(),
        std::string(R"({"FUIW":false,"Start":"1970-01-01T00:00:00Z","End":"2038-01-19T03:14:07Z",)"
                    R"("Frequency":"00:00:00","Job":)") +
            kScheduleDefaultJob +
            R"(,"NotificationAddress":"n","RunAtTime":"1970-01-01T00:00:00Z","State":"",)"
            R"("IsOneShot":false,"InitialWait":"00:00:00","CronExpression":"","RunOnce":false,)"
            R"("TimeZone":""})");
}

TEST(ScheduledJobJson, MembersRead) {
    const auto read = [](const std::string& members) {
        return ScheduledJob::from_json(zv::rjson::parse(ScheduleText(members)));
    };
    EXPECT_EQ(read(R"("End":"0001-01-01T00:00:00")").End, 2147483647);
    EXPECT_EQ(read(R"("End":"1970-01-01T00:00:00Z")").End, 2147483647);
    EXPECT_EQ(read(R"("Start":"1970-01-01T00:00:00Z")").Start, 0);
    EXPECT_EQ(read(R"("Start":"2024-03-01T10:20:30Z")").Start, 1709288430);
    EXPECT_EQ(read(R"("RunAtTime":"1970-01-01T00:00:00Z")").RunAtTime, 0);
    EXPECT_EQ(read(R"("Frequency":"00:05:00")").Frequency, 300);
    EXPECT_EQ(read(R"("Frequency":"1.00:00:00")").Frequency, 86400);
    EXPECT_EQ(read(R"("Frequency":null,"InitialWait":null)").InitialWait, 0);
    EXPECT_FALSE(read(R"("IsOneShot":null)").IsOneShot);
    EXPECT_FALSE(read(R"("isoneshot":true)").IsOneShot);
    EXPECT_TRUE(read(R"("IsOneShot":true,"RunOnce":true,"FUIW":true)").RunOnce);

    const ScheduledJob full = read(
        R"("FUIW":true,"State":"s","CronExpression":"*/5 * * * *","TimeZone":"UTC","InitialWait":"00:00:30",)"
        R"("RunAtTime":"2024-03-01T10:20:30Z","Extra":1)");
    const ScheduledJob back = ScheduledJob::from_json(ScheduledJob::to_json(full));
    EXPECT_EQ(ScheduledJob::to_json(back).write(), ScheduledJob::to_json(full).write());
    EXPECT_EQ(back.CronExpression, "*/5 * * * *");
    EXPECT_EQ(back.InitialWait, 30);
    EXPECT_TRUE(back.FUIW);
}

TEST(ScheduledJobJson, FirstErrorEndsTheRead) {
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {R"({"Job":null})", "Key not found"},
        {R"({"NotificationAddress":"n"})", "Key not found"},
        {ScheduleText(R"("Frequency":300)"),
         "JSON value is not a string.  Cannot convert it to a string."},
        {ScheduleText(R"("IsOneShot":"true")"),
         "JSON value is not a boolean.  Cannot convert it to a bool."},
        {R"({"Job":{"JobType":"x"},"NotificationAddress":"n"})", "Key not found"},
        {"[]", "Not an object"},
    };
    for (const auto& c : cases) {
        try {
            ScheduledJob::from_json(zv::rjson::parse(c.text));
            ADD_FAILURE() << "read " << c.text;
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), c.message) << c.text;
        }
    }
    EXPECT_ANY_THROW(ScheduledJob::from_json(zv::rjson::parse(ScheduleText(R"("Start":null)"))));
}

class ScheduledJobLog : public zvtest::FreshLogCaptureTest {};

TEST_F(ScheduledJobLog, LogTextMasksTheCopyOnly) {
    ScheduledJob job;
    job.Job.Credential = zv::rjson::parse(R"({"userPassword":"hunter2","user":"u"})");
    job.NotificationAddress = "n";
    const std::string text = job.log_str();
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    const zv::rjson logged = zv::rjson::parse(text);
    EXPECT_EQ(logged.at("Job").at("Credential").to_string(), JobEngine::kRedactedText);
    EXPECT_EQ(logged.at("NotificationAddress").to_string(), "n");
    EXPECT_EQ(job.Job.Credential.write(), R"({"userPassword":"hunter2","user":"u"})");

    // A time the calendar cannot show fails inside; the text says so.
    job.Start = 253402300800;
    const std::string failed = job.log_str();
    EXPECT_EQ(failed.rfind("Unexpected serialization exception: ", 0), 0u) << failed;
    EXPECT_EQ(zvtest::LinesContaining(failed).size(), 1u);
}

TEST(ScheduledJobStoredRow, BuildsTheKeptJob) {
    JobEngine::ScheduledJobRow row;
    const std::string id = "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";
    row.JobID = id.c_str();
    row.Namespace = "ns";
    row.Start = 0;
    row.End = 0;
    row.Frequency = 60;
    row.set_job_description(
        R"({"JobNamespace":"ns","JobType":"Ping","Timeout":"00:01:00",)"
        R"("ResultTTL":"00:05:00","JobConfiguration":"","Credential":null,"priority":"High"})");
    row.NotificationAddress = "addr";
    row.State = "st";
    row.OneShot = true;
    row.Delay = 15;
    row.CronExpression = "";
    row.RunOnce = true;
    row.TimeZone = "tz";
    row.LastExecution = 100;
    row.NextExecution = 200;
    const auto info = std::make_shared<JobEngine::ScheduledJobInfo>(row);
    EXPECT_EQ(zv::uuid::to_string(info->JobID), "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
    EXPECT_EQ(info->LastExecution, 100);
    EXPECT_EQ(info->NextExecution, 200);
    // Columns taken as stored: an End of 0 stays 0.
    EXPECT_EQ(info->job.End, 0);
    EXPECT_EQ(info->job.Frequency, 60);
    EXPECT_EQ(info->job.InitialWait, 15);
    EXPECT_TRUE(info->job.IsOneShot);
    EXPECT_TRUE(info->job.RunOnce);
    EXPECT_EQ(info->job.NotificationAddress, "addr");
    EXPECT_EQ(info->job.State, "st");
    EXPECT_EQ(info->job.TimeZone, "tz");
    EXPECT_EQ(info->job.Job.JobType, "Ping");
    EXPECT_EQ(info->job.Job.Timeout, 60);
    EXPECT_EQ(info->job.Job.priority, JobEngine::JobPriority::High);

    row.set_job_description("<unreadble>");
    EXPECT_EQ(JobEngine::ScheduledJobInfo(row).job.Job.JobType, "Corrupt");

    row.State = std::nullopt;
    EXPECT_THROW(JobEngine::ScheduledJobInfo{row}, std::invalid_argument);
    row.State = "st";
    row.JobID = "x";
    try {
        JobEngine::ScheduledJobInfo{row};
        ADD_FAILURE() << "read JobID x";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "invalid uuid string");
    }
}

}  // namespace
