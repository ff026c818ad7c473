#pragma once
// The scheduler's test set-up: a real store on a temporary file with its key,
// a plug-ins root of the test's own whose job types are small shell
// programs, a scheduler made over both as the job-engine program makes it,
// every request it sends recorded, and the requests handed to it as agent
// messages. Children still running at the end are ended and reaped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "AsyncRpcCommon/message/AgentMessage.h"
#include "core/errors/ErrorText.h"
#include "jobengine/agent/JobEngineConfiguration.h"
#include "jobengine/records/ScheduledJob.h"
#include "jobengine/sched/JobScheduler.h"
#include "jobengine/tests/configuration_support.h"
#include "jobengine/tests/store_test_support.h"
#include "netsys/ProcessRegistry.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"

namespace schedtest {

using namespace std::chrono_literals;

// What a program of a job type prints for a successful run.
inline const char* const kSuccessOutput =
    "{\"type\":\"result\",\"outcome\":\"success\",\"data\":\"ok\"}";

struct Answer {
    bool handled = false;
    bool respond = false;
    std::string status;
    std::string data;
    bool hasData = false;
};

class SchedulerTest : public storetest::StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        ASSERT_TRUE(OpenStore());
        declare_shell("ok", "Test.Ok",
                      std::string("cat >/dev/null; echo '") + kSuccessOutput + "'");
        declare_shell("fail", "Test.Fail", "cat >/dev/null; echo boom >&2; exit 3");
        // Runs 2 s as one process, so that a signal to it ends the whole run.
        declare_shell("slow", "Test.Slow", "exec sleep 2");
        boost::filesystem::create_directories(root.path() / "plugins" / "jobengine");
        ASSERT_NO_FATAL_FAILURE(zvtest::MakeEngineConfigurationIn(root.str("plugins/jobengine")));
    }
    void TearDown() override {
        scheduler.reset();
        ywnetsys::ProcessRegistry::instance()->cleanup(200, 2000);
        JobEngine::JobEngineConfiguration::ResetForTests();
    }

    // Makes and starts the scheduler, its counters switched as given.
    void StartScheduler(bool counters = false) {
        scheduler = std::make_unique<JobEngine::JobScheduler>(*store);
        scheduler->InitPerformanceCounters(counters);
        scheduler->Start();
        ASSERT_EQ(JobEngine::JobScheduler::State::RUNNING, scheduler->GetState());
    }

    void declare_shell(const std::string& folder, const std::string& type,
                       const std::string& script) {
        const auto path = root.path() / "plugins" / folder;
        boost::filesystem::create_directories(path);
        zvtest::WriteFile((path / "JobEngineConfiguration.json").string(),
                          "{\"JobTypes\":{\"" + type +
                              "\":{\"command\":\"/bin/sh\",\"args\":[\"-c\"," + quoted(script) +
                              "]}}}");
    }
    static std::string quoted(const std::string& text) {
        std::string json = "\"";
        for (const char c : text) {
            if (c == '"' || c == '\\') json += '\\';
            json += c;
        }
        return json + "\"";
    }

    // One message handed to the scheduler as the message handler hands it:
    // the answer prepared as "ValidResponse" without data, respond set for
    // a request and clear for a response.
    Answer Request(const std::string& type, const std::string& data,
                   const std::string& responseTo = "") {
        ywAsyncRpcCommon::AgentMessage_t message;
        message.SetMessageType(type);
        message.SetMessageData(data);
        if (!responseTo.empty()) message.SetResponseTo(responseTo);
        ywAsyncRpcCommon::AgentMessage_t answer;
        answer.SetResponseStatus("ValidResponse");
        Answer result;
        result.respond = responseTo.empty();
        result.handled = scheduler->HandleSchedulerMessage(message, answer, result.respond);
        result.status = answer.GetResponseStatus();
        result.hasData = answer.Has("MessageData");
        result.data = answer.GetMessageData();
        return result;
    }

    static JobEngine::ScheduledJob Job(const std::string& type) {
        JobEngine::ScheduledJob job;
        job.Job.JobType = type;
        job.Job.JobNamespace = "Tests";
        job.NotificationAddress = "notify@example";
        return job;
    }
    static std::string JobJson(const JobEngine::ScheduledJob& job) {
        return JobEngine::ScheduledJob::to_json(job).write();
    }
    // The id of an "AddJob" answer (a JSON string); nil when it is none.
    static zv::uuid::uuid_t AnsweredId(const Answer& answer) {
        if (answer.data.size() != 38 || answer.data.front() != '"' || answer.data.back() != '"') {
            return zv::uuid::uuid_t{};
        }
        return zv::uuid::FromText(answer.data.substr(1, 36));
    }

    // The data of every "ProcessFinishedJobs" sent so far.
    std::vector<std::string> Finished() {
        std::vector<std::string> data;
        for (const auto& sent : requests.Sent()) {
            if (sent.type == "ProcessFinishedJobs") data.push_back(sent.data);
        }
        return data;
    }
    // Those naming the job.
    std::vector<std::string> FinishedOf(const zv::uuid::uuid_t& jobId) {
        std::vector<std::string> data;
        for (const auto& text : Finished()) {
            if (text.find("\"ScheduledJobId\":\"" + zv::uuid::to_string(jobId) + "\"") !=
                std::string::npos) {
                data.push_back(text);
            }
        }
        return data;
    }
    bool WaitFinished(const zv::uuid::uuid_t& jobId, std::size_t count,
                      std::chrono::milliseconds deadline = 10000ms) {
        return zvtest::WaitUntil([&] { return FinishedOf(jobId).size() >= count; }, deadline);
    }
    bool WaitGone(const zv::uuid::uuid_t& jobId, std::chrono::milliseconds deadline = 10000ms) {
        return zvtest::WaitUntil([&] { return !store->FindJobByJobId(jobId); }, deadline);
    }
    bool WaitLogged(const std::string& fragment, std::chrono::milliseconds deadline = 10000ms) {
        return zvtest::WaitUntil([&] { return HasLine(fragment); }, deadline);
    }

    zvtest::TempFolder root{"zv-sched"};
    std::unique_ptr<JobEngine::JobScheduler> scheduler;
};

}  // namespace schedtest
