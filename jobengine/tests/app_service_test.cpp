// The service's start events: the store opens once registration and
// configuration have come, the scheduler starts once the key has too, each
// only once; a store that cannot open ends the engine; after Shutdown no
// start event brings anything back; Reconfigure reloads the job types.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "jobengine/records/JobDescription.h"
#include "jobengine/tests/app_engine_support.h"

namespace {

using JobEngine::JobEngineService;
using JobEngine::JobScheduler;
using JobEngine::ScheduledJobStore;

class ServiceTest : public apptest::EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        MakeService();
    }
    // The service's own lines, in order.
    static std::vector<std::string> ServiceLines() {
        std::vector<std::string> found;
        for (const auto& text : zvtest::LogTexts()) {
            for (const char* prefix :
                 {"Have start event: ", "Reached start condition: ", "Starting job engine ",
                  "Ignoring start event", "Shutting down job engine", "Failed to open jobengine"}) {
                if (text.rfind(prefix, 0) == 0) found.push_back(text);
            }
        }
        return found;
    }
};

TEST_F(ServiceTest, StartEventsOpenTheStoreThenStartTheSchedulerEachOnce) {
    service->Start(JobEngineService::START_CONFIGURED);
    EXPECT_EQ(ScheduledJobStore::kStateClosed, service->store().GetState());
    service->Start(JobEngineService::START_REGISTERED);
    EXPECT_EQ(ScheduledJobStore::kStateOpen, service->store().GetState());
    EXPECT_TRUE(service->has_events(3));
    EXPECT_FALSE(service->has_events(4));
    // A later configuration document opens nothing again.
    service->Start(JobEngineService::START_CONFIGURED);
    EXPECT_EQ(JobScheduler::State::STOPPED, service->scheduler().GetState());
    EXPECT_EQ(1u, requests.OfType("GetAgentConfigData").size());
    EXPECT_EQ(1u, requests.All().size());

    service->Start(JobEngineService::START_DB_KEY);
    EXPECT_EQ(JobScheduler::State::RUNNING, service->scheduler().GetState());
    service->Start(JobEngineService::START_DB_KEY);
    EXPECT_EQ(
        (std::vector<std::string>{
            "Have start event: 2", "Reached start condition: 2", "Have start event: 1",
            "Reached start condition: 3", "Starting job engine data store", "Have start event: 2",
            "Reached start condition: 3", "Have start event: 4", "Reached start condition: 7",
            "Starting job engine scheduler", "Have start event: 4", "Reached start condition: 7"}),
        ServiceLines());
    EXPECT_TRUE(boost::filesystem::exists(db));
}

TEST_F(ServiceTest, KeyBeforeTheOtherEventsStartsBothAtTheLastOne) {
    service->Start(JobEngineService::START_DB_KEY);
    service->Start(JobEngineService::START_REGISTERED);
    EXPECT_EQ(ScheduledJobStore::kStateClosed, service->store().GetState());
    service->Start(JobEngineService::START_CONFIGURED);
    EXPECT_EQ(ScheduledJobStore::kStateOpen, service->store().GetState());
    EXPECT_EQ(JobScheduler::State::RUNNING, service->scheduler().GetState());
    EXPECT_EQ(1u, CountLines("Starting job engine data store"));
    EXPECT_EQ(1u, CountLines("Starting job engine scheduler"));
}

TEST_F(ServiceTest, StartEventsAfterShutdownAreIgnored) {
    service->Start(JobEngineService::START_CONFIGURED);
    service->Start(JobEngineService::START_REGISTERED);
    service->Start(JobEngineService::START_DB_KEY);
    ASSERT_EQ(JobScheduler::State::RUNNING, service->scheduler().GetState());
    zvtest::ClearLog();

    service->Shutdown();
    EXPECT_EQ(ScheduledJobStore::kStateClosed, service->store().GetState());
    EXPECT_EQ(JobScheduler::State::STOPPED, service->scheduler().GetState());
    // Every bit is still there: without the refusal these would open the
    // store and start the scheduler again.
    for (int event : {JobEngineService::START_REGISTERED, JobEngineService::START_CONFIGURED,
                      JobEngineService::START_DB_KEY}) {
        service->Start(event);
    }
    EXPECT_EQ(ScheduledJobStore::kStateClosed, service->store().GetState());
    EXPECT_EQ(JobScheduler::State::STOPPED, service->scheduler().GetState());
    EXPECT_EQ(1u, requests.OfType("GetAgentConfigData").size());
    EXPECT_EQ(
        (std::vector<std::string>{"Shutting down job engine", "Have start event: 1",
                                  "Ignoring start event after shutdown", "Have start event: 2",
                                  "Ignoring start event after shutdown", "Have start event: 4",
                                  "Ignoring start event after shutdown"}),
        ServiceLines());
}

TEST_F(ServiceTest, StoreThatCannotOpenEndsTheEngine) {
    const std::string path = root.str("missing/folder/jobdb.sqlite");
    UseDatabase(path);
    LowerTerminateDelay();
    service->Start(JobEngineService::START_CONFIGURED);
    service->Start(JobEngineService::START_REGISTERED);
    EXPECT_EQ(1u, CountLines("Failed to open jobengine datastore: " + path));
    EXPECT_TRUE(TakeTermination());
    EXPECT_EQ(ScheduledJobStore::kStateClosed, service->store().GetState());
    EXPECT_TRUE(requests.All().empty());
    // The scheduler step is skipped while the store is not open.
    EXPECT_EQ(JobScheduler::State::STOPPED, service->scheduler().GetState());
    EXPECT_EQ(0u, CountLines("Starting job engine scheduler"));
}

TEST_F(ServiceTest, TerminateWithoutWaitSignalsAtOnce) {
    // The delay set here would show in the line of a waiting termination.
    JobEngine::SetTerminateDelayForTests(5);
    JobEngineService::Terminate(false);
    EXPECT_TRUE(
        zvtest::AnyLogContains("Terminating job engine due to previous errors, delay [0] sec(s)"));
    EXPECT_TRUE(zvtest::AnyLogContains("signaling shutdown event"));
    ZorvikAgentPluginClientImpl::TaskExecuter::ResetForTests();
}

TEST_F(ServiceTest, ReconfigureLoadsJobTypesInstalledSince) {
    const auto folder = root.path() / "plugins" / "late";
    boost::filesystem::create_directories(folder);
    zvtest::WriteFile(
        (folder / "JobEngineConfiguration.json").string(),
        "{\"JobTypes\":{\"Test.Late, Test\":{\"command\":\"/bin/true\",\"args\":[]}}}");
    JobEngine::JobDescription description;
    description.JobType = "Test.Late, Test, Version=1.0.0.0";
    auto& engine = service->scheduler().execution_engine();
    EXPECT_THROW(engine.SubmitJob(zv::uuid::Generate(), description), std::out_of_range);
    // Before the scheduler runs, too.
    service->Reconfigure();
    EXPECT_EQ(1u, CountLines("Reconfigure job engine"));
    EXPECT_NO_THROW(engine.SubmitJob(zv::uuid::Generate(), description));
}

}  // namespace
