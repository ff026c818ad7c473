// The maintenance chain: one pass pending at a time, each scheduled with
// the delay its function gives at that moment.
#include <gtest/gtest.h>

#include <atomic>

#include "Agent.Service.Lib/CertificateAdapters.h"
#include "Agent.Service.Lib/TaskExecuter.h"
#include "Agent.Service.Lib/interim/MaintenanceWork.h"
#include "agent_test_support.h"
#include "log_capture.h"
#include "wait_until.h"

namespace {

class MaintenanceTest : public zvtest::FreshLogCaptureTest {};

TEST_F(MaintenanceTest, StoppedSchedulerGetsNoPass) {
    ywCore::CommandSchedulerDyn scheduler("MT", 1, 2, 16);
    EXPECT_FALSE(MaintenanceWork::Make(scheduler, [] { return 0.0; }));
    EXPECT_TRUE(zvtest::AnyLogContains("failed: scheduler was stopped"));
    EXPECT_EQ(0u, scheduler.GetCount());
}

TEST_F(MaintenanceTest, EachPassSchedulesTheNextWithTheCurrentDelay) {
    ywCore::CommandSchedulerDyn scheduler("MT", 1, 2, 16);
    scheduler.Start();
    std::atomic<int> calls{0};
    ASSERT_TRUE(MaintenanceWork::Make(scheduler, [&calls] {
        ++calls;
        return 0.01;
    }));
    EXPECT_TRUE(zvtest::WaitUntil(
        [] { return zvtest::LinesContaining("maintenance pass is not built yet").size() >= 3; }));
    scheduler.Shutdown(5000);
    // Passes never overlap: after each the one next is pending, no more.
    EXPECT_LE(scheduler.GetCount(), 1u);
    EXPECT_GE(calls.load(), 3);
    EXPECT_TRUE(zvtest::AnyLogContains("], delay [0.01] sec(s)"));
}

TEST_F(MaintenanceTest, AgentStartSchedulesTheFirstPassAfterTheConfiguredPeriod) {
    InstallCertificateServices();
    zvtest::TempFolder logs;  // provisioning mode forces file logging
    ywCore::logger::instance()->set_base_filename(logs.str("agent").c_str());
    auto document = agenttest::Document(
        agenttest::Executer("<ExecutionMode>provision</ExecutionMode><MaintenancePeriod_s>1234.5</"
                            "MaintenancePeriod_s>"));
    TaskExecuter& te = *TaskExecuter::instance();
    te.ProcessConfigXml(document);
    te.Start();
    EXPECT_EQ(1u, zvtest::LinesContaining("], delay [1234.5] sec(s)").size());
    EXPECT_EQ(0u, te.Stop(5000));
    TaskExecuter::destroy();
}

}  // namespace
