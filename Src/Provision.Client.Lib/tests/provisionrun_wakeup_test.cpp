// The agent's stop wakes a provisioning run that waits for its request work
// to end: a work whose hub went quiet after the request waits out what is
// left of its step (ten minutes for the agent's own run), and the stop must
// not sit that out.
#include <gtest/gtest.h>

#include <chrono>

#include "Provision.Client.Lib/cmdline/CmdLineProvisioner.h"
#include "core/threading/EventPrimitive.h"
#include "core/threading/ResetEvents.h"
#include "installwork_fixture.h"
#include "scripted_run_executer.h"

namespace {

using ProvisionClientLib::CmdLineProvisioner;
using ProvisionClientLib::ConnectionInfo_t;
using Clock = std::chrono::steady_clock;

// The request work outlives the attempt: its wait ends only on the event
// the run hands over, or after the stand-in for the rest of its step.
constexpr DWORD kStuckWorkMs = 20000;

class StuckWorkExecuter : public zvtest::ScriptedRunExecuter {
public:
    using ScriptedRunExecuter::ScriptedRunExecuter;
    DWORD WaitProvisionWork(DWORD timeoutMs, ywCore::event_handle_t wakeUp) override {
        ScriptedRunExecuter::WaitProvisionWork(timeoutMs, wakeUp);
        if (!wakeUp) wakeUp = m_never.GetHandle();
        return ywCore::WaitForSingleEvent(wakeUp, kStuckWorkMs) == 0 ? 1 : 258;
    }

private:
    ywCore::manualresetevent m_never;
};

class ProvisionRunWakeUpTest : public installtest::InstallWorkFixture {};

TEST_F(ProvisionRunWakeUpTest, TheStopEndsTheWaitForAWorkThatOutlivesTheAttempt) {
    // The attempt fails early (an error from the hub) while the agent is
    // asked to stop; the run would repeat, so it first waits for the work.
    StuckWorkExecuter executer({zvtest::ScriptedRunExecuter::Attempt{0, 5}});
    zvtest::RunExecuterScope scope(executer);
    ywCore::manualresetevent stop;
    executer.onAttempt = [&stop](std::size_t) { stop.set(); };

    ConnectionInfo_t target;
    target.host = "h.example";
    target.port = "443";
    target.protocol = "https";
    CmdLineProvisioner provisioner(false);
    const auto start = Clock::now();
    const auto result = provisioner.RunProvision(
        target, "dev-1", INFINITE, 600000, false, stop.GetHandle(), false, {}, false, "prov-1",
        true, 17790, ywCore::securestring(""), CmdLineProvisioner::pre_provision_cb_t(), 100);

    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kStuckWorkMs / 2));
    EXPECT_EQ(result.code, 5);
    EXPECT_EQ(executer.Count("CreateRequestProvisionWork"), 1u);
}

}  // namespace
