// The provisioning work over the recording provisioner: what one attempt is
// given, the retry spacing by the period, the end on success or pool stop,
// and the last result seen from another thread.
#include "Agent.Service.Lib/ProvisionWork.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Agent.Service.Lib/CertificateAdapters.h"
#include "Provision.Client.Lib/interim/ProvisionOperations.h"
#include "agent_test_support.h"
#include "core/errors/exceptions.h"
#include "core/threading/CommandScheduler.h"
#include "log_capture.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ProvisionClientLib::ProvisionOperationsStandIn;

// One scripted attempt: its code, and how long it takes (or, with a gate,
// until the gate opens).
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
        ProvisionOperationsStandIn::Instance().Reset();
        m_scheduler.Start();
    }
    void TearDown() override {
        m_scheduler.Shutdown(5000);
        ProvisionOperationsStandIn::Instance().Reset();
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
        ProvisionOperationsStandIn::Instance().SetHandler(
            [this, steps](const utf_string&, const ywCore::CommandLineArgs&) -> DWORD {
                std::size_t index;
                {
                    std::lock_guard<std::mutex> lock(m_lock);
                    index = m_attempts.size();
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
                return step.code;
            });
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
    std::mutex m_lock;
    std::vector<Attempt> m_attempts;
    std::atomic<int> m_runningModeCalls{0};
    utf_string m_filtered;
};

TEST_F(ProvisionWorkTest, AttemptGetsTheAgentSettingsAndSuccessSwitchesToRunningMode) {
    struct Case {
        const char* httpServer;
        const char* expectHttpServer;
        const char* expectActive;
    };
    for (const Case& c : {Case{"true", "true", "false"}, Case{"false", "false", "true"}}) {
        SCOPED_TRACE(c.httpServer);
        ProvisionOperationsStandIn::Instance().Reset();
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

        const auto calls = ProvisionOperationsStandIn::Instance().Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].operation, "provision_explicit");
        ywCore::CommandLineArgs args = calls[0].args;
        EXPECT_EQ(args.GetString("target"), "ams.example");
        EXPECT_EQ(args.GetString("ipaddress"), "10.1.2.3");
        EXPECT_EQ(args.GetString("deviceID"), "dev-1");
        EXPECT_EQ(args.GetString("wait"), "4294967295");
        EXPECT_EQ(args.GetString("poll"), "600000");
        EXPECT_EQ(args.GetString("recreateCert"), "true");
        EXPECT_EQ(args.GetString("HttpServer"), c.expectHttpServer);
        EXPECT_EQ(args.GetString("is_active"), c.expectActive);
        EXPECT_EQ(args.GetString("HttpServerPort"), "17795");
        EXPECT_EQ(args.GetString("startUI"), "false");
        EXPECT_EQ(args.GetString("provisionID"), "prov-9");
        EXPECT_EQ(args.GetString("webSocketsPriority"), "7");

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
    EXPECT_EQ(work->GetLastResult().message, "command [provision] is not built yet");
}

}  // namespace
