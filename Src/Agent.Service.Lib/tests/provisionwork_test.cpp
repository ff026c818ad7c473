// The provisioning work over a scripted provisioning executer: what one
// attempt is given, the retry spacing by the period, the end on success or
// pool stop, and the last result seen from another thread.
#include "Agent.Service.Lib/provisioning/ProvisionWork.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Agent.Service.Lib/base/CertificateAdapters.h"
#include "agent_test_support.h"
#include "core/errors/exceptions.h"
#include "core/threading/CommandScheduler.h"
#include "log_capture.h"
#include "scripted_run_executer.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One scripted attempt: its code (a failure ends the run as a failed server
// call does), and how long it takes (or, with a gate, until the gate opens).
struct Step {
    DWORD code;
    std::chrono::milliseconds duration{0};
    ywCore::manualresetevent* gate = nullptr;
    // Throws a w32_exception with the code in place of answering.
    bool raise = false;
};

struct Attempt {
    Clock::time_point start;
    Clock::time_point end;
};

class ProvisionWorkTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        InstallCertificateServices();
        m_scheduler.Start();
    }
    void TearDown() override {
        m_scheduler.Shutdown(5000);
        m_scope.reset();
        TaskExecuter::destroy();
        FreshLogCaptureTest::TearDown();
    }

    void Configure(const std::string& keys) {
        auto document = agenttest::Document(
            agenttest::Executer(keys) +
            "<target><host>ams.example</host><port>17778</port><IPAddress>10.1.2.3</IPAddress>"
            "<protocol>https</protocol></target>");
        TaskExecuter::instance()->ProcessConfigXml(document);
    }

    // The attempts answer with the steps in order; past the last step, 0.
    void Script(std::vector<Step> steps) {
        std::vector<zvtest::ScriptedRunExecuter::Attempt> script;
        for (const Step& step : steps) {
            if (step.code == 0) {
                script.emplace_back(0, 0);
            } else {
                script.emplace_back(1, step.code, 0,
                                    ywAsyncRpcCommon::param_map_t{{"message", "server said no"}});
            }
        }
        m_scope.reset();
        m_executer = std::make_unique<zvtest::ScriptedRunExecuter>(script);
        m_executer->onAttempt = [this, steps](std::size_t index) {
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_attempts.push_back({Clock::now(), Clock::time_point()});
            }
            const Step step = index < steps.size() ? steps[index] : Step{0};
            if (step.gate) ywCore::WaitForSingleEvent(step.gate->GetHandle(), 10000);
            std::this_thread::sleep_for(step.duration);
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_attempts[index].end = Clock::now();
            }
            if (step.raise) throw w32_exception("provisioner broke", step.code);
        };
        m_scope = std::make_unique<zvtest::RunExecuterScope>(*m_executer);
    }
    std::vector<Attempt> Attempts() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_attempts;
    }

    std::shared_ptr<ProvisionWork> Submit(std::uint64_t timeout, bool recreateCert = false) {
        auto work = std::make_shared<ProvisionWork>(
            [this](const utf_string& deviceId) {
                m_filtered = deviceId;
                return true;
            },
            recreateCert, timeout);
        work->SetRunningModeForTests([this](const ProvisionWork::FilterSessionFunc_t& filter) {
            ++m_runningModeCalls;
            if (filter) filter("probe");
        });
        m_scheduler.GetThreadpool().submitwork(work);
        return work;
    }
    static bool Completed(ProvisionWork& work, DWORD ms = 10000) {
        return ywCore::WaitForSingleEvent(work.GetCompletionEvent(), ms) == 0;
    }
    // The waiting time of the one "Next attempt" line with that code.
    static long LoggedWait(const std::string& hexCode) {
        const std::string prefix =
            "Provision failed with error code [0x" + hexCode + "]. Next attempt will be made in [";
        const auto lines = zvtest::LinesContaining(prefix);
        if (lines.size() != 1u) return -1;
        const std::string& text = lines[0].text;
        const std::string rest = text.substr(text.find(prefix) + prefix.size());
        EXPECT_EQ(rest.substr(rest.find(']')), "] ms.");
        return std::stol(rest.substr(0, rest.find(']')));
    }

    ywCore::CommandSchedulerDyn m_scheduler{"PWT", 1, 2, 16};
    std::unique_ptr<zvtest::ScriptedRunExecuter> m_executer;
    std::unique_ptr<zvtest::RunExecuterScope> m_scope;
    std::mutex m_lock;
    std::vector<Attempt> m_attempts;
    std::atomic<int> m_runningModeCalls{0};
    utf_string m_filtered;
};

TEST_F(ProvisionWorkTest, AttemptGetsTheAgentSettingsAndSuccessSwitchesToRunningMode) {
    struct Case {
        const char* httpServer;
        bool expectHttpServer;
        bool expectActive;
    };
    for (const Case& c : {Case{"true", true, false}, Case{"false", false, true}}) {
        SCOPED_TRACE(c.httpServer);
        zvtest::ClearLog();
        m_runningModeCalls = 0;
        m_attempts.clear();
        Configure("<deviceID>dev-1</deviceID><ProvisionId>prov-9</ProvisionId><HttpServer>" +
                  std::string(c.httpServer) +
                  "</HttpServer><HttpServerPort>17795</HttpServerPort>"
                  "<webSocketsPriority>7</webSocketsPriority>");
        Script({Step{0}});
        // A period of 0 is the default period.
        auto work = Submit(0, true);
        ASSERT_TRUE(Completed(*work));

        const zvtest::ScriptedRunExecuter& executer = *m_executer;
        EXPECT_EQ(executer.Count("CreateRequestProvisionWork"), 1u);
        EXPECT_EQ(executer.target.host, "ams.example");
        EXPECT_EQ(executer.target.IPAddress, "10.1.2.3");
        EXPECT_EQ(executer.clientDeviceId, "dev-1");
        // No limit on the whole run, the period as its step.
        const auto requests = executer.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_LE(requests[0].connectWaitMs, 600000u);
        EXPECT_GT(requests[0].connectWaitMs, 599000u);
        EXPECT_EQ(requests[0].waitLoops, 2u);
        EXPECT_TRUE(executer.recreate);
        EXPECT_EQ(executer.httpServer, c.expectHttpServer);
        EXPECT_EQ(executer.active, c.expectActive);
        EXPECT_EQ(executer.httpServerPort, 17795);
        EXPECT_EQ(executer.provisionId, "prov-9");
        EXPECT_EQ(executer.webSocketsPriority, 7);

        EXPECT_EQ(work->GetTimeout(), 600000u);
        EXPECT_EQ(m_runningModeCalls.load(), 1);
        EXPECT_EQ(m_filtered, "probe");  // the work's filter was handed on
        EXPECT_EQ(work->GetLastResult().code, 0);
        EXPECT_EQ(work->GetLastResult().message, "");
        EXPECT_EQ(zvtest::LinesContaining("work was completed, exiting.").size(), 1u);
        EXPECT_FALSE(zvtest::AnyLogContains("Provision failed"));
    }
}

TEST_F(ProvisionWorkTest, FailedAttemptWaitsForTheRestOfThePeriod) {
    Configure("");
    Script({Step{5, 500ms}, Step{0}});
    auto work = Submit(1500);
    ASSERT_TRUE(Completed(*work));

    const long waited = LoggedWait("5");
    EXPECT_GT(waited, 800);
    EXPECT_LE(waited, 1000);
    const auto attempts = Attempts();
    ASSERT_EQ(attempts.size(), 2u);
    // Counted from the start of the failed attempt, not from its end.
    const auto spacing = attempts[1].start - attempts[0].start;
    EXPECT_GE(spacing, 1450ms);
    EXPECT_LT(spacing, 1500ms + 500ms);
    EXPECT_EQ(m_runningModeCalls.load(), 1);
    EXPECT_EQ(work->GetLastResult().code, 0);
}

TEST_F(ProvisionWorkTest, AttemptLongerThanThePeriodIsFollowedAtOnce) {
    Configure("");
    Script({Step{0x1f, 400ms}, Step{0}});
    auto work = Submit(300);
    ASSERT_TRUE(Completed(*work));

    EXPECT_EQ(LoggedWait("1f"), 0);
    const auto attempts = Attempts();
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_LT(attempts[1].start - attempts[0].end, 250ms);
}

// The configured device ID names a certificate that does not exist yet (as
// before the first provisioning): the attempts run all the same, and one
// that throws counts as a failed attempt.
TEST_F(ProvisionWorkTest, MissingCertificateAndThrowingAttemptDoNotEndTheWork) {
    Configure("<deviceID>dev-without-certificate</deviceID>");
    Script({Step{13, 0ms, nullptr, true}, Step{0}});
    auto work = Submit(200);
    ASSERT_TRUE(Completed(*work));

    EXPECT_TRUE(zvtest::AnyLogContains("agent certificate check failed: "));
    const long waited = LoggedWait("d");
    EXPECT_GE(waited, 0);
    EXPECT_LE(waited, 200);
    EXPECT_EQ(Attempts().size(), 2u);
    EXPECT_EQ(m_runningModeCalls.load(), 1);
    EXPECT_EQ(work->GetLastResult().code, 0);
}

TEST_F(ProvisionWorkTest, PoolStopEndsTheWaitAndKeepsTheLastCode) {
    Configure("");
    ywCore::manualresetevent gate;
    Script({Step{5, 0ms, &gate}});
    auto work = Submit(0);
    EXPECT_EQ(work->GetLastResult().code, -1);
    ASSERT_TRUE(zvtest::WaitUntil([this] { return Attempts().size() == 1u; }));
    // While the first attempt runs, nothing has been recorded yet.
    EXPECT_EQ(work->GetLastResult().code, -1);
    EXPECT_EQ(work->GetLastResult().message, "");
    gate.set();
    ASSERT_TRUE(zvtest::WaitUntil([] { return zvtest::AnyLogContains("Next attempt"); }));
    EXPECT_GT(LoggedWait("5"), 590000);

    const auto stop = Clock::now();
    EXPECT_TRUE(m_scheduler.Shutdown(5000));
    EXPECT_TRUE(Completed(*work, 0));
    EXPECT_LT(Clock::now() - stop, 3s);
    EXPECT_EQ(Attempts().size(), 1u);
    EXPECT_EQ(m_runningModeCalls.load(), 0);
    EXPECT_EQ(zvtest::LinesContaining("work was completed, exiting.").size(), 1u);
    EXPECT_EQ(work->GetLastResult().code, 5);
    EXPECT_EQ(work->GetLastResult().message, "server said no");
}

}  // namespace
