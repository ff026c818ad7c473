// The provisioning request: one work per connected client sends
// "request_agent_provision" to the hub's "dgsh_ProvisionTask" and checks
// its acknowledgement.
#include "AsyncRpcCommon/data/MemoryData.h"
#include "AsyncRpcCommon/queues/SessionEntry.h"
#include "core/threading/Stopwatch.h"
#include "provision_test_support.h"

namespace {

using namespace provtest;
using ProvisionClientLib::RequestProvisionCallback;
using ProvisionClientLib::RequestProvisionWork;

constexpr DWORD kRequestAllBitsSet = static_cast<DWORD>(-1);

class RequestProvisionWorkTest : public ExecuterTest {
protected:
    void SetUp() override {
        ExecuterTest::SetUp();
        Executer().Start(false, 17790);
        Executer().ResetProvision();
    }
    // A work for the device over the executer's task manager, counted by the
    // test's counter.
    std::shared_ptr<RequestProvisionWork> Work(const std::string& deviceId, DWORD timeoutMs,
                                               bool withTaskManager = true) {
        auto callback = std::make_shared<RequestProvisionCallback>(
            withTaskManager ? &Executer().GetTaskManager() : nullptr, deviceId);
        return std::make_shared<RequestProvisionWork>(
            callback, ywCore::AutoAtomicCounter_t(counter), timeoutMs, Executer().GetAttempt());
    }
    // Runs the work on the executer's pool and waits for its end; the
    // seconds it took.
    double Run(std::shared_ptr<RequestProvisionWork> work) {
        const ywCore::BestResStopwatch stopwatch(true);
        const auto done = work->GetCompletionEvent();
        Executer().GetScheduler().GetThreadpool().submitwork(ywCore::threadwork_ptr_t(work));
        work.reset();
        EXPECT_EQ(ywCore::WaitForSingleEvent(done, 30000), 0u);
        EXPECT_TRUE(zvtest::WaitUntil([this] { return counter->get() == 0; }, 5s));
        return stopwatch.Elapsed();
    }
    static std::size_t OpenSendTasks() {
        ywAsyncRpcCommon::TaskManager::DevicesTasks_t tasks;
        Executer().GetTaskManager().GetSendTasks(tasks);
        std::size_t count = 0;
        for (const auto& device : tasks) count += device.second.size();
        return count;
    }

    std::shared_ptr<ywCore::AtomicCounter_t> counter = std::make_shared<ywCore::AtomicCounter_t>();
};

// Only a result without error named "ProvisionResult" in some letter case
// acknowledges the request; without it the run ends as failed.
TEST_F(RequestProvisionWorkTest, AcknowledgementDecidesWhetherTheRunFails) {
    const struct {
        std::vector<std::string> answers;
        bool acknowledged;
    } cases[] = {
        {{"ProvisionResult"}, true},          {{"provisionresult"}, true},
        {{"ProvisionResultX"}, false},        {{"ProvisionError"}, false},
        {{"other", "PROVISIONRESULT"}, true},
    };
    AddDevice("hub.YWPROV").StartPumping();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answers.back());
        {
            std::lock_guard<std::mutex> guard(Hub().lock);
            Hub().answers = c.answers;
        }
        Executer().ResetProvision();
        zvtest::ClearLog();
        Run(Work("hub.YWPROV", 10000));
        EXPECT_EQ(Executer().GetProvisionState(), c.acknowledged ? 6u : kRequestAllBitsSet);
        EXPECT_EQ(zvtest::AnyLogContains("RequestProvision task succeeded"), c.acknowledged);
        EXPECT_EQ(
            zvtest::AnyLogContains("RequestProvision did not receive expected result, task failed"),
            !c.acknowledged);
        EXPECT_EQ(OpenSendTasks(), 0u);
    }
    EXPECT_EQ(HubRequests().size(), std::size(cases));
    EXPECT_EQ(HubRequests().front(), "agent@hub.YWPROV:request_agent_provision");
}

TEST_F(RequestProvisionWorkTest, ResultsWithAnErrorDoNotAcknowledge) {
    auto work = Work("hub.YWPROV", 1000);
    const auto named = [](const std::string& name, std::int64_t code) {
        auto data = std::make_shared<ywAsyncRpcCommon::CMemoryData>();
        data->SetName(name);
        return ywAsyncRpcCommon::SessionResult_t(
            std::make_shared<ywAsyncRpcCommon::SessionEntry_t>(data, "s1"), 0, code, "");
    };
    auto failed = named("ProvisionResult", 5);
    work->ProcessResult(failed);
    EXPECT_TRUE(zvtest::AnyLogContains("received result error [5]"));
    auto other = named("ProvisionResultsX", 0);
    work->ProcessResult(other);
    EXPECT_FALSE(work->ExpectedResultReceived());
    auto good = named("provisionRESULT", 0);
    work->ProcessResult(good);
    EXPECT_TRUE(work->ExpectedResultReceived());
}

// A hub that takes the request and never completes it: the completion wait
// gets at least 5 s even from a smaller budget, the failure is logged and
// the run is not signalled.
TEST_F(RequestProvisionWorkTest, UnansweredRequestEndsTheWorkAfterTheLeastWait) {
    Hub().keep = true;
    AddDevice("hub.YWPROV").StartPumping();
    const double seconds = Run(Work("hub.YWPROV", 2000));
    EXPECT_GE(seconds, 4.9);
    EXPECT_EQ(HubRequests().size(), 1u);
    const auto errors = zvtest::LinesContaining("exception. Error code: 0x");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text.rfind("exception. Error code: 0x102 - ", 0), 0u) << errors[0].text;
    EXPECT_EQ(counter->get(), 0);
    EXPECT_EQ(Executer().GetProvisionState(), 6u);
    EXPECT_EQ(OpenSendTasks(), 0u);
}

// A hub that connected once and never polls again never takes the request:
// the wait for its delivery is bounded like the completion wait.
TEST_F(RequestProvisionWorkTest, UndeliveredRequestEndsTheWorkAfterTheLeastWait) {
    AddDevice("gone.YWPROV").Connect();
    const double seconds = Run(Work("gone.YWPROV", 1000));
    EXPECT_GE(seconds, 4.9);
    EXPECT_LT(seconds, 20.0);
    EXPECT_TRUE(HubRequests().empty());
    EXPECT_TRUE(zvtest::AnyLogContains("exception. Error code: 0x102 - "));
    EXPECT_FALSE(zvtest::AnyLogContains("Send completed, waiting for task completion."));
    EXPECT_EQ(Executer().GetProvisionState(), 6u);
}

TEST_F(RequestProvisionWorkTest, MissingTaskManagerIsLoggedAndNotSignalled) {
    Run(Work("hub.YWPROV", 1000, false));
    EXPECT_TRUE(zvtest::AnyLogContains("exception. Error code: 0x6f5 - "));
    EXPECT_EQ(Executer().GetProvisionState(), 6u);
}

// The count stays raised while any work exists, finished or not.
TEST_F(RequestProvisionWorkTest, CounterFallsToZeroWithTheLastWork) {
    auto first = Work("a.YWPROV", 1000);
    EXPECT_EQ(counter->get(), 1);
    auto second = Work("b.YWPROV", 1000);
    EXPECT_EQ(counter->get(), 2);
    EXPECT_EQ(counter->WaitForZero(0), 258u);
    first.reset();
    EXPECT_EQ(counter->get(), 1);
    EXPECT_EQ(counter->WaitForZero(0), 258u);
    second.reset();
    EXPECT_EQ(counter->get(), 0);
    EXPECT_EQ(counter->WaitForZero(0), 0u);
}

}  // namespace
