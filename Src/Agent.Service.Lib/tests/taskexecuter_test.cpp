// The agent state's lifecycle and the settings its accessors spread or
// clean up.
#include "Agent.Service.Lib/state/TaskExecuter.h"

#include <gtest/gtest.h>

#include "Agent.Service.Lib/base/CertificateAdapters.h"
#include "agent_test_support.h"
#include "log_capture.h"
#include "scripted_run_executer.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace {

using agenttest::Document;
using agenttest::Executer;

class TaskExecuterTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        InstallCertificateServices();
    }
    void TearDown() override {
        TaskExecuter::destroy();
        FreshLogCaptureTest::TearDown();
    }
    TaskExecuter& Configured(const std::string& keys) {
        auto document = Document(Executer(keys));
        TaskExecuter::instance()->ProcessConfigXml(document);
        return *TaskExecuter::instance();
    }
};

TEST_F(TaskExecuterTest, SecondStartIsIgnored) {
    // Every provisioning attempt is refused by the server with code 1.
    zvtest::ScriptedRunExecuter executer;
    executer.pastEnd = zvtest::ScriptedRunExecuter::Attempt(1, 1);
    zvtest::RunExecuterScope scope(executer);
    TaskExecuter& te = Configured("<ExecutionMode>provision</ExecutionMode>");
    te.Start();
    // Stop drops works still queued, so the first start's work is let run
    // before anything else happens.
    EXPECT_TRUE(zvtest::WaitUntil(
        [] { return zvtest::AnyLogContains("Provision failed with error code [0x1]"); }));
    te.Start();
    EXPECT_EQ(zvtest::LinesContaining("already started, ignored.").size(), 1u);
    EXPECT_EQ(0u, te.Stop(5000));
    // A work is logged when it is submitted: only the first start's is there.
    EXPECT_EQ(zvtest::LinesContaining("CreateProvisionWork", zvtest::Part::Full).size(), 1u);
    EXPECT_EQ(zvtest::LinesContaining("Provision failed with error code [0x1]").size(), 1u);
    // The stop ended the work's wait for its next attempt.
    EXPECT_EQ(zvtest::LinesContaining("work was completed, exiting.").size(), 1u);
}

TEST_F(TaskExecuterTest, UpgradeModeRunsOnlyTheUpgradeWorkAndForcesFileLogging) {
    zvtest::TempFolder logs;  // the forced log files go here
    ywCore::logger::instance()->set_base_filename(logs.str("agent").c_str());
    zvtest::TempFolder target;  // the install folder the upgrade works on
    TaskExecuter& te = Configured("<ExecutionMode>upgrade</ExecutionMode><InstallPath>" +
                                  target.str() + "</InstallPath>");
    te.Start();
    EXPECT_FALSE(zvtest::AnyLogContains("method is not supported for this platform."));
    EXPECT_FALSE(zvtest::AnyLogContains("HttpServerWork"));
    EXPECT_TRUE(zvtest::AnyLogContains("CreateUpgradeWork() - was called", zvtest::Part::Full));
    // No installer is configured: the work's one attempt is refused.
    EXPECT_TRUE(zvtest::WaitUntil(
        [] { return zvtest::AnyLogContains("installer [] was refused, no further attempts"); }));
    auto* log = ywCore::logger::instance();
    EXPECT_TRUE(log->is_enabled());
    EXPECT_EQ(0x1Du, log->get_log_levels());
    EXPECT_EQ(30, log->get_max_filesize());
    EXPECT_EQ(10, log->get_max_logfiles_per_process());
    EXPECT_EQ(1u, log->get_log_options() & 1u);
    EXPECT_EQ(0u, te.Stop(5000));
}

TEST_F(TaskExecuterTest, ServerInitiatedAgentModeStartsNoClientLoop) {
    TaskExecuter& te = Configured("<HttpServer>true</HttpServer>");
    te.CheckAsyncClient();
    EXPECT_TRUE(zvtest::AnyLogContains("applicable [0]"));
    EXPECT_EQ(0, te.GetConnectionController().ClientLoopStarts());
}

TEST_F(TaskExecuterTest, ReconnectTimeoutIsSpreadAroundItsSetting) {
    const struct {
        const char* text;
        long low, high;
    } cases[] = {{"0", 0, 0}, {"4", 3, 5}, {"5000", 3750, 6250}};
    for (const auto& c : cases) {
        TaskExecuter& te =
            Configured(std::string("<ReconnectTimeout_ms>") + c.text + "</ReconnectTimeout_ms>");
        for (int i = 0; i < 200; ++i) {
            const long value = te.ReconnectTimeout_ms();
            ASSERT_GE(value, c.low) << c.text;
            ASSERT_LE(value, c.high) << c.text;
        }
    }
}

}  // namespace
