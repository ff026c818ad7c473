// The job scheduler with a real store, real job programs and a recording
// sender, all in this process: one-shot, periodic, overrunning and run-once
// jobs, an update that makes a job due now, the acknowledgement of a result,
// a job type nobody declared, a job removed while it runs, a failed start of
// the scheduler, and its counters read back from shared memory.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Agent.Interprocess.Comm/IpcNames.h"
#include "Agent.Interprocess.Comm/PerformanceCounters.h"
#include "Agent.Interprocess.Comm/PerformanceCountersHelper.h"
#include "Agent.Plugin.Client/TaskExecuter.h"
#include "jobengine/agent/EngineTerminate.h"
#include "jobengine/records/TimeText.h"
#include "jobengine/tests/sched_scheduler_support.h"

namespace {

using JobEngine::JobScheduler;
using schedtest::SchedulerTest;
using namespace std::chrono_literals;

TEST_F(SchedulerTest, OneShotJobRunsAtOnceAndLeavesNoRowAfterItsResults) {
    StartScheduler();
    auto job = Job("Test.Ok");
    job.IsOneShot = true;
    const schedtest::Answer answer = Request("AddJob", JobJson(job));
    ASSERT_TRUE(answer.handled);
    EXPECT_TRUE(answer.respond);
    EXPECT_EQ("ValidResponse", answer.status);
    const zv::uuid::uuid_t id = AnsweredId(answer);
    ASSERT_FALSE(zv::uuid::IsNil(id)) << answer.data;

    ASSERT_TRUE(WaitFinished(id, 1));
    const std::string data = FinishedOf(id).front();
    EXPECT_NE(std::string::npos, data.find("\"State\":\"Finished\"")) << data;
    EXPECT_TRUE(WaitGone(id));
    EXPECT_TRUE(zvtest::WaitUntil([&] { return scheduler->running_count() == 0; }));
    // No next execution is computed for it.
    EXPECT_FALSE(HasLine("JobID[" + zv::uuid::to_string(id) + "]: is next job set for"));
}

TEST_F(SchedulerTest, PeriodicJobRunsAboutEveryPeriod) {
    StartScheduler();
    auto job = Job("Test.Ok");
    job.Frequency = 2;
    const std::string json = JobJson(job);
    ASSERT_NE(std::string::npos, json.find("\"Frequency\":\"00:00:02\"")) << json;
    const zv::uuid::uuid_t id = AnsweredId(Request("AddJob", json));
    ASSERT_FALSE(zv::uuid::IsNil(id));

    std::vector<std::chrono::steady_clock::time_point> seen;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (seen.size() < 3 && std::chrono::steady_clock::now() < end) {
        if (FinishedOf(id).size() > seen.size()) seen.push_back(std::chrono::steady_clock::now());
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(3u, seen.size());
    for (std::size_t i = 1; i < seen.size(); ++i) {
        const auto gap = seen[i] - seen[i - 1];
        // Times are whole seconds: a period of 2 s is 1 to 3 s apart.
        EXPECT_GT(gap, 500ms);
        EXPECT_LT(gap, 4500ms);
    }
    // A periodic job stays.
    EXPECT_TRUE(store->FindJobByJobId(id));
}

TEST_F(SchedulerTest, OverrunningJobSkipsTheExecutionThatFallsDue) {
    StartScheduler();
    auto job = Job("Test.Slow");
    job.Frequency = 1;
    const zv::uuid::uuid_t id = AnsweredId(Request("AddJob", JobJson(job)));
    ASSERT_FALSE(zv::uuid::IsNil(id));
    ASSERT_TRUE(WaitLogged("skipping job execution, previous execution still running"));
    const auto lines = zvtest::LinesContaining("skipping job execution");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(0u, lines[0].text.find("JobID[" + zv::uuid::to_string(id) + "] ExecID["))
        << lines[0].text;
    EXPECT_EQ(ywCore::logger::warning, lines[0].level);
    // Only the earlier execution runs.
    EXPECT_EQ(1u, scheduler->running_count());
}

TEST_F(SchedulerTest, RunOnceJobIsDeletedAfterItsResults) {
    StartScheduler();
    auto job = Job("Test.Ok");
    job.RunOnce = true;
    const zv::uuid::uuid_t id = AnsweredId(Request("AddJob", JobJson(job)));
    ASSERT_FALSE(zv::uuid::IsNil(id));
    ASSERT_TRUE(WaitFinished(id, 1));
    EXPECT_TRUE(WaitGone(id));
    EXPECT_EQ(1u, FinishedOf(id).size());
}

TEST_F(SchedulerTest, UpdateWithExecuteImmediatelyMakesTheJobDueNow) {
    StartScheduler();
    auto job = Job("Test.Ok");
    job.Frequency = 3600;
    job.InitialWait = 3000;
    const zv::uuid::uuid_t id = AnsweredId(Request("AddJob", JobJson(job)));
    ASSERT_FALSE(zv::uuid::IsNil(id));
    const JobEngine::Datetime_t before = JobEngine::now_datetime();
    EXPECT_GE(store->FindJobByJobId(id)->NextExecution, before + 2990);

    // Without the flag the initial wait counts again from now.
    const std::string body =
        "{\"JobId\":\"" + zv::uuid::to_string(id) + "\",\"Job\":" + JobJson(job);
    schedtest::Answer answer = Request("UpdateJob", body + "}");
    EXPECT_EQ("ValidResponse", answer.status);
    EXPECT_FALSE(answer.hasData);
    EXPECT_GE(store->FindJobByJobId(id)->NextExecution, before + 2990);
    EXPECT_TRUE(Finished().empty());

    answer = Request("UpdateJob", body + ",\"ExecuteImmediately\":true}");
    EXPECT_EQ("ValidResponse", answer.status);
    ASSERT_TRUE(WaitFinished(id, 1));
    // After the run the job is a period on.
    EXPECT_TRUE(zvtest::WaitUntil(
        [&] { return store->FindJobByJobId(id)->NextExecution >= before + 3590; }));
}

TEST_F(SchedulerTest, AcknowledgementTrueDeletesTheStoredResult) {
    StartScheduler();
    auto job = Job("Test.Ok");
    job.IsOneShot = true;
    const zv::uuid::uuid_t id = AnsweredId(Request("AddJob", JobJson(job)));
    ASSERT_TRUE(WaitFinished(id, 1));
    const auto pending = scheduler->results_manager().pending();
    ASSERT_EQ(1u, pending.size());
    const zv::uuid::uuid_t messageId = pending.begin()->first;
    const zv::uuid::uuid_t execId = pending.begin()->second.ExecId;
    ASSERT_TRUE(store->FindJobResult(execId));

    const schedtest::Answer answer =
        Request("ProcessFinishedJobs", "TRUE", zv::uuid::to_string(messageId));
    EXPECT_TRUE(answer.handled);
    // An acknowledgement is not answered.
    EXPECT_FALSE(answer.respond);
    EXPECT_EQ("ValidResponse", answer.status);
    EXPECT_FALSE(answer.hasData);
    scheduler->results_manager().ResultsPass();
    EXPECT_FALSE(store->FindJobResult(execId));
}

TEST_F(SchedulerTest, OneShotJobOfAnUndeclaredTypeGivesAFailedResult) {
    StartScheduler(true);
    auto job = Job("Test.Missing");
    job.IsOneShot = true;
    const schedtest::Answer answer = Request("AddJob", JobJson(job));
    EXPECT_EQ("ValidResponse", answer.status);
    const zv::uuid::uuid_t id = AnsweredId(answer);
    ASSERT_FALSE(zv::uuid::IsNil(id));
    ASSERT_TRUE(WaitFinished(id, 1));
    const std::string data = FinishedOf(id).front();
    EXPECT_NE(std::string::npos, data.find("\"State\":\"Failed\"")) << data;
    EXPECT_NE(std::string::npos,
              data.find("\"Error\":\"unrecognized job type, type not found: Test.Missing\""))
        << data;
    EXPECT_TRUE(WaitGone(id));
    EXPECT_EQ(0u, scheduler->running_count());
    EXPECT_TRUE(HasLine("JobID[" + zv::uuid::to_string(id) + "]: failed to execute"));
}

TEST_F(SchedulerTest, JobRemovedWhileItRunsDropsItsRunningRecord) {
    StartScheduler();
    auto job = Job("Test.Slow");
    job.Frequency = 3600;
    job.InitialWait = 3000;
    const zv::uuid::uuid_t id = AnsweredId(Request("AddJob", JobJson(job)));
    ASSERT_FALSE(zv::uuid::IsNil(id));
    ASSERT_EQ("ValidResponse", Request("UpdateJob", "{\"JobId\":\"" + zv::uuid::to_string(id) +
                                                        "\",\"Job\":" + JobJson(job) +
                                                        ",\"ExecuteImmediately\":true}")
                                   .status);
    ASSERT_TRUE(zvtest::WaitUntil([&] { return scheduler->running_count() == 1; }));
    EXPECT_EQ("ValidResponse", Request("RemoveJob", zv::uuid::to_string(id)).status);
    ASSERT_TRUE(WaitLogged("not found in running job cache, discarding results"));
    EXPECT_EQ(0u, scheduler->running_count());
    EXPECT_TRUE(Finished().empty());
}

TEST_F(SchedulerTest, CancelledOneShotJobIsReportedAndDeleted) {
    StartScheduler();
    auto job = Job("Test.Slow");
    job.IsOneShot = true;
    const zv::uuid::uuid_t id = AnsweredId(Request("AddJob", JobJson(job)));
    ASSERT_FALSE(zv::uuid::IsNil(id));
    const std::string head = "JobID[" + zv::uuid::to_string(id) + "] -> ExecID[";
    ASSERT_TRUE(WaitLogged(head));
    const std::string line = zvtest::LinesContaining(head).front().text;
    const std::string execId = line.substr(line.find(head) + head.size(), 36);
    ASSERT_TRUE(zvtest::WaitUntil([&] { return HasLine("running, timeout="); }));

    const schedtest::Answer answer = Request("CancelJob", "\"" + execId + "\"");
    EXPECT_EQ("ValidResponse", answer.status);
    EXPECT_EQ("", answer.data);
    ASSERT_TRUE(WaitFinished(id, 1));
    const std::string data = FinishedOf(id).front();
    // SIGTERM at once: the job did not run its 2 s.
    EXPECT_NE(std::string::npos, data.find("\"State\":\"Canceled\"")) << data;
    EXPECT_TRUE(WaitGone(id));
    EXPECT_EQ(0u, scheduler->running_count());
}

// Stop ends a job still running and stores its result, "Canceled" with the
// stop named, before the results manager stops: the one-shot row goes, and
// the result is sent again after a restart until it is acknowledged.
TEST_F(SchedulerTest, StopEndsARunningOneShotJobAndStoresItsResultAsCanceled) {
    StartScheduler();
    auto job = Job("Test.Slow");
    job.IsOneShot = true;
    const zv::uuid::uuid_t id = AnsweredId(Request("AddJob", JobJson(job)));
    ASSERT_FALSE(zv::uuid::IsNil(id));
    ASSERT_TRUE(WaitLogged("running, timeout="));
    scheduler->Stop();
    EXPECT_EQ(0u, scheduler->running_count());
    const auto finished = FinishedOf(id);
    ASSERT_EQ(1u, finished.size());
    EXPECT_NE(std::string::npos, finished[0].find("\"State\":\"Canceled\""));
    EXPECT_NE(
        std::string::npos,
        finished[0].find("\"Error\":\"Job terminated by signal 15, the job engine stopped\""));
    EXPECT_EQ(1u, store->EnumerateJobResults().size());
    EXPECT_TRUE(WaitGone(id));
    EXPECT_FALSE(HasLine("results not stored, the job is kept"));
}

// A one-shot row left without a stored result (the engine ended while the
// job ran) gets a "Failed" result at the next start and is not run again;
// one whose result was stored only goes.
TEST_F(SchedulerTest, StartReportsAOneShotJobTheLastRunLostAndRunsItNoMore) {
    auto job = Job("Test.Ok");
    job.IsOneShot = true;
    const zv::uuid::uuid_t lost = zv::uuid::Generate();
    ASSERT_TRUE(store->AddJob(lost, job));
    const zv::uuid::uuid_t reported = zv::uuid::Generate();
    ASSERT_TRUE(store->AddJob(reported, job));
    auto result = storetest::MakeResult("{}");
    result.JobId = reported;
    ASSERT_TRUE(store->AddJobResult(result));

    StartScheduler();
    const auto finished = FinishedOf(lost);
    ASSERT_EQ(1u, finished.size());
    EXPECT_NE(std::string::npos, finished[0].find("\"State\":\"Failed\""));
    EXPECT_NE(std::string::npos,
              finished[0].find("\"Error\":\"the job engine ended while the job ran\""));
    EXPECT_TRUE(HasLine("JobID[" + zv::uuid::to_string(lost) +
                        "]: one-shot job was running when the job engine ended, reported as "
                        "failed"));
    EXPECT_TRUE(FinishedOf(reported).empty());
    EXPECT_FALSE(store->FindJobByJobId(lost));
    EXPECT_FALSE(store->FindJobByJobId(reported));
    EXPECT_EQ(2u, store->EnumerateJobResults().size());
    EXPECT_FALSE(HasLine("executing command"));
}

TEST_F(SchedulerTest, FailedStartStopsAndEndsTheEngine) {
    store->Close();
    // A waiting termination, shortened: its delay in the line tells it from
    // one that does not wait.
    const int previousDelay = JobEngine::SetTerminateDelayForTests(1);
    scheduler = std::make_unique<JobScheduler>(*store);
    scheduler->InitPerformanceCounters(false);
    scheduler->Start();
    JobEngine::SetTerminateDelayForTests(previousDelay);
    EXPECT_EQ(JobScheduler::State::STOPPED, scheduler->GetState());
    EXPECT_TRUE(HasLine("Terminating job engine due to previous errors, delay [1] sec(s)"));
    EXPECT_TRUE(HasLine("signaling shutdown event"));
    // The shutdown event stays set for good: the next test gets a new client.
    ZorvikAgentPluginClientImpl::TaskExecuter::ResetForTests();
    // Requests are refused while it is not running.
    EXPECT_NE(std::string::npos,
              Request("AddJob", "null").data.find("JobEngine scheduler not running."));
}

// The counters of a category of this test process alone, removed at the end.
class SchedulerCountersTest : public SchedulerTest {
protected:
    void SetUp() override {
        zvIPC::SetPerfMonName("zvtest.PerfMon.sched." + std::to_string(::getpid()));
        zvIPC::SetPerfMonCatalogMutexName("zvtest.Catalog.sched." + std::to_string(::getpid()));
        SchedulerTest::SetUp();
    }
    void TearDown() override {
        SchedulerTest::TearDown();
        zvIPC::PerformanceCountersHelper::DeleteCounters();
        ::shm_unlink(("/" + zvIPC::PerfMonName() + "." + JobScheduler::kCounterCategory).c_str());
    }
};

TEST_F(SchedulerCountersTest, CountsOneSuccessAndOneFailure) {
    // Read back through counters of their own, as another program would;
    // changes are counted from what a run before this one left.
    zvIPC::PerformanceCounters reader;
    const std::string category = JobScheduler::kCounterCategory;
    std::map<std::string, unsigned long> before;
    for (const char* counter : {"Jobs Running", "Jobs Submitted", "Jobs Finished",
                                "Results Notified", "Results Notified Error"}) {
        before[counter] = reader.GetValue(category, counter);
    }
    const auto value = [&](const std::string& counter) {
        return reader.GetValue(category, counter) - before.at(counter);
    };
    StartScheduler(true);
    auto ok = Job("Test.Ok");
    ok.IsOneShot = true;
    auto fail = Job("Test.Fail");
    fail.IsOneShot = true;
    const zv::uuid::uuid_t first = AnsweredId(Request("AddJob", JobJson(ok)));
    const zv::uuid::uuid_t second = AnsweredId(Request("AddJob", JobJson(fail)));
    ASSERT_TRUE(WaitFinished(first, 1));
    ASSERT_TRUE(WaitFinished(second, 1));
    EXPECT_NE(std::string::npos, FinishedOf(second).front().find("\"Error\":\"boom\\n\""));

    EXPECT_TRUE(zvtest::WaitUntil(
        [&] { return value("Results Notified") + value("Results Notified Error") == 2; }));
    EXPECT_EQ(2u, value("Jobs Submitted"));
    EXPECT_EQ(2u, value("Jobs Finished"));
    EXPECT_EQ(0u, value("Jobs Running"));
    EXPECT_EQ(1u, value("Results Notified"));
    EXPECT_EQ(1u, value("Results Notified Error"));
}

}  // namespace
