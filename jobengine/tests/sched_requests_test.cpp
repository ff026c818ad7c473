// The scheduler's requests as agent messages: which types are served, the
// answers of each request's edge cases, the refusal while the scheduler does
// not run, the two error bodies byte for byte and as valid JSON whatever
// they carry, a cron expression that does not parse, and the update body's
// reader and writer.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/text/rjson.h"
#include "jobengine/records/JsonValues.h"
#include "jobengine/sched/UpdateJobRequest.h"
#include "jobengine/tests/sched_scheduler_support.h"

namespace {

using JobEngine::JobScheduler;
using schedtest::SchedulerTest;

const std::string kRequestsNilText = "00000000-0000-0000-0000-000000000000";

std::string RequestExceptionBody(const std::string& message) {
    return "{\"$type\":\"System.Exception, mscorlib\",\"ClassName\":\"System.Exception\","
           "\"Message\":\"" +
           message +
           "\",\"Data\":null,\"InnerException\":null,\"HelpURL\":null,"
           "\"StackTraceString\":null,\"RemoteStackTraceString\":null,\"RemoteStackIndex\":0,"
           "\"ExceptionMethod\":null,\"HResult\":-2146233088,\"Source\":null,"
           "\"WatsonBuckets\":null}";
}

std::string RequestNotFoundBody(const std::string& id) {
    return "{\"$type\":\"Zorvik.JobEngine.JobNotFoundException, Zorvik.JobEngine\","
           "\"ClassName\":\"Zorvik.JobEngine.JobNotFoundException\",\"Message\":\"The job '" +
           id +
           "' was not found\",\"Data\":null,\"InnerException\":null,\"HelpURL\":null,"
           "\"StackTraceString\":null,\"RemoteStackTraceString\":null,\"RemoteStackIndex\":0,"
           "\"ExceptionMethod\":null,\"HResult\":-2146233088,\"Source\":null,"
           "\"WatsonBuckets\":null,\"JobID\":\"" +
           id + "\"}";
}

TEST(SchedulerRequestBodies, AreTheFrameworkExceptionsByteForByte) {
    EXPECT_EQ(RequestExceptionBody("Add job failed"),
              JobScheduler::make_exception_response("Add job failed"));
    EXPECT_EQ(RequestNotFoundBody("x"), JobScheduler::make_job_not_found_response("x"));
    // A quote, a backslash and a control character leave the bodies valid
    // JSON carrying the text unchanged.
    const std::string text = "a\"b\\c\n%1%";
    for (const std::string& body : {JobScheduler::make_exception_response(text),
                                    JobScheduler::make_job_not_found_response(text)}) {
        const zv::rjson parsed = zv::rjson::parse(body);
        EXPECT_NE(std::string::npos, parsed.at("Message").to_string().find(text)) << body;
    }
    EXPECT_EQ(
        text,
        zv::rjson::parse(JobScheduler::make_job_not_found_response(text)).at("JobID").to_string());
}

TEST(SchedulerUpdateJobRequest, ReadsAndWritesItsThreeMembers) {
    const zv::uuid::uuid_t id = zv::uuid::Generate();
    JobEngine::UpdateJobRequest request;
    request.JobId = id;
    request.Job.Frequency = 60;
    request.ExecuteImmediately = true;
    zv::rjson written = zv::rjson::parse("{\"Other\":1,\"ExecuteImmediately\":false}");
    request.to_json(written);
    const auto read = JobEngine::UpdateJobRequest::from_json(written);
    EXPECT_EQ(id, read.JobId);
    EXPECT_EQ(60, read.Job.Frequency);
    EXPECT_TRUE(read.ExecuteImmediately);
    EXPECT_EQ(1, written.at("Other").to_int32());

    struct Case {
        std::string json, error;
    };
    const std::vector<Case> cases = {
        {"{\"Job\":null}", "Key not found"},
        {"{\"JobId\":\"x\",\"Job\":null}", "invalid uuid string"},
        {"{\"JobId\":\"" + kRequestsNilText + "\"}", "Key not found"},
        {"{\"JobId\":\"" + kRequestsNilText + "\",\"Job\":null,\"ExecuteImmediately\":1}",
         "JSON value is not a boolean.  Cannot convert it to a bool."},
        {"[]", "Not an object"},
    };
    for (const Case& c : cases) {
        try {
            JobEngine::UpdateJobRequest::from_json(zv::rjson::parse(c.json));
            ADD_FAILURE() << c.json;
        } catch (const std::exception& e) {
            EXPECT_EQ(c.error, e.what()) << c.json;
        }
    }
    const auto defaults = JobEngine::UpdateJobRequest::from_json(
        zv::rjson::parse("{\"JobId\":\"" + kRequestsNilText + "\",\"Job\":null}"));
    EXPECT_FALSE(defaults.ExecuteImmediately);
    EXPECT_EQ(0, defaults.Job.Frequency);
}

class SchedulerRequestsTest : public SchedulerTest {
protected:
    void SetUp() override {
        SchedulerTest::SetUp();
        StartScheduler();
    }
    // A stored periodic job that does not fall due during the test.
    zv::uuid::uuid_t Stored(const std::string& jobNamespace = "Tests") {
        auto job = Job("Test.Ok");
        job.Frequency = 3600;
        job.InitialWait = 3000;
        job.Job.JobNamespace = jobNamespace;
        const zv::uuid::uuid_t id = AnsweredId(Request("AddJob", JobJson(job)));
        EXPECT_FALSE(zv::uuid::IsNil(id));
        return id;
    }
    std::size_t Rows() { return store->EnumerateScheduledJobs().size(); }
};

// A job description whose credential and configuration hold the secret.
std::string SecretDescription(const std::string& secret) {
    return "{\"JobNamespace\":\"Tests\",\"JobType\":\"Test.Ok\",\"Timeout\":\"00:01:00\","
           "\"ResultTTL\":\"00:01:00\",\"JobConfiguration\":\"{\\\"password\\\":\\\"" +
           secret + "-cfg-s3cret\\\",\\\"token\\\":\\\"" + secret +
           "-token-s3cret\\\"}\",\"Credential\":{\"Password\":\"" + secret +
           "-s3cret\"},\"priority\":\"Normal\"}";
}
// A schedule that does not fall due during the test, holding one or two
// descriptions.
std::string SecretSchedule(const std::string& secret, bool twice) {
    std::string body =
        "{\"Frequency\":\"01:00:00\",\"InitialWait\":\"01:00:00\","
        "\"NotificationAddress\":\"n\",\"Job\":" +
        SecretDescription(secret + "-1");
    if (twice) body += ",\"Job\":" + SecretDescription(secret + "-2");
    return body + "}";
}

// The log line of a request shows every credential of its body redacted,
// also when a member is repeated (the log copy writes every one of them).
TEST_F(SchedulerRequestsTest, LoggedBodiesHoldNoCredential) {
    const std::string id = zv::uuid::to_string(Stored());
    struct Case {
        const char* type;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"AddJob", SecretSchedule("add-once", false)},
        {"AddJob", SecretSchedule("add-twice", true)},
        {"UpdateJob",
         "{\"JobId\":\"" + id + "\",\"Job\":" + SecretSchedule("upd-once", false) + "}"},
        {"UpdateJob",
         "{\"JobId\":\"" + id + "\",\"Job\":" + SecretSchedule("upd-inner", true) + "}"},
        {"UpdateJob", "{\"JobId\":\"" + id + "\",\"Job\":" + SecretSchedule("upd-outer-a", false) +
                          ",\"Job\":" + SecretSchedule("upd-outer-b", false) + "}"},
        // Secrets outside the descriptions, at any depth.
        {"AddJob",
         "{\"Password\":\"top-s3cret\",\"Options\":{\"proxyPassword\":\"opt-s3cret\"},"
         "\"Credential\":{\"User\":\"u\",\"Password\":\"beside-s3cret\"}," +
             SecretSchedule("add-around", false).substr(1)},
        {"UpdateJob", "{\"JobId\":\"" + id +
                          "\",\"Password\":\"top-s3cret\",\"Credential\":\"c-s3cret\","
                          "\"Options\":[{\"apiToken\":\"t-s3cret\"}],\"Job\":" +
                          SecretSchedule("upd-around", false) + "}"},
    };
    for (const Case& c : cases) {
        zvtest::ClearLog();
        const schedtest::Answer answer = Request(c.type, c.body);
        EXPECT_EQ("ValidResponse", answer.status) << c.body << answer.data;
        const auto lines = zvtest::LinesContaining(std::string(c.type) + ": ");
        ASSERT_EQ(1u, lines.size()) << c.body;
        EXPECT_NE(std::string::npos, lines[0].text.find("###-REDACTED-###")) << lines[0].text;
        for (const auto& line : zvtest::LinesContaining("s3cret")) ADD_FAILURE() << line.text;
    }
}

TEST_F(SchedulerRequestsTest, EdgeCasesAnswerAsTheProtocolSays) {
    struct Case {
        std::string type, data;
        bool handled;
        std::string status, body;
    };
    const std::string unknown = zv::uuid::to_string(zv::uuid::Generate());
    const std::vector<Case> cases = {
        {"AddJobs", "null", false, "ValidResponse", ""},
        {"RemoveJobs", "[]", true, "ValidResponse", ""},
        {"RemoveJobs", "null", true, "ValidResponse", ""},
        {"RemoveJobs", "[\"x\"]", true, "ErrorProcessingRequest",
         RequestExceptionBody("invalid uuid string")},
        {"RemoveJobs", "{}", true, "ErrorProcessingRequest",
         RequestExceptionBody("JSON value is not an array.")},
        {"RemoveJobs", "[1]", true, "ErrorProcessingRequest",
         RequestExceptionBody("JSON value is not a string.  Cannot convert it to a string.")},
        {"RemoveJobs", "[", true, "ErrorProcessingRequest", RequestExceptionBody("Invalid value.")},
        {"RemoveJob", "x", true, "ErrorProcessingRequest", RequestNotFoundBody("x")},
        {"RemoveJob", "\"x\"", true, "ErrorProcessingRequest", RequestNotFoundBody("x")},
        {"RemoveJob", unknown, true, "ErrorProcessingRequest", RequestNotFoundBody(unknown)},
        {"CancelJob", unknown, true, "ValidResponse", ""},
        {"CancelJob", "x", true, "ErrorProcessingRequest", RequestNotFoundBody("x")},
        {"UpdateJob", "null", true, "ErrorProcessingRequest",
         RequestNotFoundBody(kRequestsNilText)},
        {"UpdateJob", "{\"JobId\":\"" + unknown + "\",\"Job\":null}", true,
         "ErrorProcessingRequest", RequestNotFoundBody(unknown)},
        {"UpdateJob", "{", true, "ErrorProcessingRequest",
         RequestExceptionBody("Unable to parse message data")},
        {"AddJob", "{} x", true, "ErrorProcessingRequest",
         RequestExceptionBody("Unable to parse message data")},
        {"Clear", "\"Nobody\"", true, "ValidResponse", ""},
    };
    for (const Case& c : cases) {
        const schedtest::Answer answer = Request(c.type, c.data);
        EXPECT_EQ(c.handled, answer.handled) << c.type << " " << c.data;
        EXPECT_EQ(c.status, answer.status) << c.type << " " << c.data;
        EXPECT_EQ(c.body, answer.data) << c.type << " " << c.data;
        EXPECT_TRUE(answer.respond) << c.type;
    }
    EXPECT_EQ(0u, Rows());
}

TEST_F(SchedulerRequestsTest, TypesAreMatchedWithoutRegardToCase) {
    const schedtest::Answer answer = Request("addjob", "null");
    EXPECT_TRUE(answer.handled);
    EXPECT_EQ("ValidResponse", answer.status);
    const zv::uuid::uuid_t id = AnsweredId(answer);
    ASSERT_FALSE(zv::uuid::IsNil(id)) << answer.data;
    // The id as a JSON string: lower case with dashes.
    EXPECT_EQ("\"" + zv::uuid::to_string(id) + "\"", answer.data);
    EXPECT_TRUE(store->FindJobByJobId(id));
}

TEST_F(SchedulerRequestsTest, RemoveJobTakesEveryIdForm) {
    const auto forms = std::vector<std::string (*)(const std::string&)>{
        [](const std::string& t) { return t; },
        [](const std::string& t) { return "\"" + t + "\""; },
        [](const std::string& t) { return "{" + t + "}"; },
        [](const std::string& t) {
            std::string undashed;
            for (const unsigned char c : t) {
                if (c != '-') undashed += static_cast<char>(std::toupper(c));
            }
            return undashed;
        },
    };
    for (const auto& form : forms) {
        const zv::uuid::uuid_t id = Stored();
        const std::string text = form(zv::uuid::to_string(id));
        const schedtest::Answer answer = Request("RemoveJob", text);
        EXPECT_EQ("ValidResponse", answer.status) << text << " " << answer.data;
        EXPECT_EQ("", answer.data);
        EXPECT_TRUE(answer.hasData);
        EXPECT_FALSE(store->FindJobByJobId(id)) << text;
    }
    // A text with a quote and a backslash is named in a body that parses.
    const schedtest::Answer answer = Request("RemoveJob", "a\"b\\c");
    EXPECT_EQ("ErrorProcessingRequest", answer.status);
    EXPECT_EQ("a\"b\\c", zv::rjson::parse(answer.data).at("JobID").to_string()) << answer.data;
}

// Ids the store fails to delete are named in the answer, in order, the
// others removed all the same.
TEST_F(SchedulerRequestsTest, RemoveJobsNamesTheIdsTheStoreFailedToDelete) {
    const zv::uuid::uuid_t a = Stored(), b = Stored();
    store->Close();
    const schedtest::Answer answer = Request(
        "RemoveJobs", "[\"" + zv::uuid::to_string(a) + "\",\"" + zv::uuid::to_string(b) + "\"]");
    EXPECT_EQ("ErrorProcessingRequest", answer.status);
    EXPECT_EQ(RequestExceptionBody("Could not remove some jobs: " + zv::uuid::to_string(a) + " " +
                                   zv::uuid::to_string(b)),
              answer.data);
}

TEST_F(SchedulerRequestsTest, RemoveJobsAndClearRemoveWhatTheyName) {
    const zv::uuid::uuid_t a = Stored(), b = Stored(), c = Stored("Other");
    // The empty text of null is no id: the whole request fails first.
    EXPECT_EQ(RequestExceptionBody("invalid uuid string"),
              Request("RemoveJobs", "[\"" + zv::uuid::to_string(a) + "\",null]").data);
    EXPECT_TRUE(store->FindJobByJobId(a));
    const schedtest::Answer removed = Request("RemoveJobs", "[\"" + zv::uuid::to_string(a) + "\"]");
    EXPECT_EQ("ValidResponse", removed.status);
    EXPECT_FALSE(store->FindJobByJobId(a));
    EXPECT_EQ("ValidResponse", Request("Clear", "Tests").status);
    EXPECT_FALSE(store->FindJobByJobId(b));
    EXPECT_TRUE(store->FindJobByJobId(c));
}

TEST_F(SchedulerRequestsTest, UnparsableCronIsRefusedBeforeAnythingIsStored) {
    auto job = Job("Test.Ok");
    // The first holds bytes above 0x7F.
    for (const char* cron : {"0 0 3\xcf\xdf\xd5\xe5*", "0 0 * * 8"}) {
        job.CronExpression = cron;
        const schedtest::Answer answer = Request("AddJob", JobJson(job));
        EXPECT_EQ("ErrorProcessingRequest", answer.status) << cron;
        EXPECT_EQ(RequestExceptionBody(std::string("Invalid cron expression: ") + cron),
                  answer.data);
        EXPECT_EQ(0u, Rows());
    }

    const zv::uuid::uuid_t id = Stored();
    const auto before = store->FindJobByJobId(id);
    schedtest::Answer answer = Request("UpdateJob", "{\"JobId\":\"" + zv::uuid::to_string(id) +
                                                        "\",\"Job\":" + JobJson(job) + "}");
    EXPECT_EQ("ErrorProcessingRequest", answer.status);
    EXPECT_EQ(RequestExceptionBody("Invalid cron expression: 0 0 * * 8"), answer.data);
    const auto after = store->FindJobByJobId(id);
    ASSERT_TRUE(after);
    EXPECT_EQ(3600, after->job.Frequency);
    EXPECT_EQ(before->NextExecution, after->NextExecution);

    // An empty expression is stored as asked, and never falls due.
    job.CronExpression.clear();
    answer = Request("AddJob", JobJson(job));
    EXPECT_EQ("ValidResponse", answer.status);
    EXPECT_TRUE(WaitLogged("failed to set next execution time"));
}

TEST_F(SchedulerRequestsTest, AcknowledgementWithABadResponseToIsAnswered) {
    for (const std::string& to : {std::string("x")}) {
        const schedtest::Answer answer = Request("ProcessFinishedJobs", "true", to);
        EXPECT_TRUE(answer.handled);
        EXPECT_TRUE(answer.respond);
        EXPECT_EQ("ErrorProcessingRequest", answer.status);
        EXPECT_EQ(RequestExceptionBody("invalid uuid string"), answer.data);
    }
    EXPECT_TRUE(HasLine(
        "Exception handling message of type ProcessFinishedJobs, reason: invalid uuid string"));
}

TEST_F(SchedulerRequestsTest, NothingButAcknowledgementsIsServedWhileNotRunning) {
    const zv::uuid::uuid_t id = Stored();
    scheduler->Stop();
    for (const char* type :
         {"AddJob", "RemoveJobs", "CancelJob", "RemoveJob", "UpdateJob", "Clear"}) {
        const schedtest::Answer answer = Request(type, "\"" + zv::uuid::to_string(id) + "\"");
        EXPECT_TRUE(answer.handled) << type;
        EXPECT_EQ("ErrorProcessingRequest", answer.status) << type;
        EXPECT_EQ(RequestExceptionBody("JobEngine scheduler not running."), answer.data) << type;
    }
    EXPECT_TRUE(store->FindJobByJobId(id));
    const schedtest::Answer ack =
        Request("ProcessFinishedJobs", "true", zv::uuid::to_string(zv::uuid::Generate()));
    EXPECT_TRUE(ack.handled);
    EXPECT_FALSE(ack.respond);
    EXPECT_EQ("ValidResponse", ack.status);
}

}  // namespace
