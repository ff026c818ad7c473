// The maintenance chain (one pass pending at a time, each scheduled with the
// delay its function gives at that moment), the pass and the memory watcher.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "Agent.Service.Lib/base/CertificateAdapters.h"
#include "Agent.Service.Lib/maintenance/MaintenanceWork.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "agent_test_support.h"
#include "log_capture.h"
#include "system_log_recorder.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace {

constexpr std::size_t kDefaultLimit = 104857600;  // 100 MiB

class MaintenanceTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        InstallCertificateServices();
        // The memory the watcher reads is the statm file written here.
        SetResident(1);
    }
    void TearDown() override {
        MemoryWatcher::SetProcessIdForTests("");
        TaskExecuter::instance()->SetMaintenanceStepHookForTests(nullptr);
        TaskExecuter::instance()->Stop(5000);
        TaskExecuter::destroy();
        FreshLogCaptureTest::TearDown();
    }
    // A statm whose resident field is that many bytes (a multiple of the
    // page size), read through "/proc/" + "../<folder>".
    void SetResident(std::size_t bytes) {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        zvtest::WriteFile(m_proc.str("statm"),
                          "9000 " + std::to_string((bytes + page - 1) / page) + " 10 1 0 20 0\n");
        MemoryWatcher::SetProcessIdForTests(".." + m_proc.str());
    }
    static TaskExecuter& Configured(const std::string& keys) {
        auto document = agenttest::Document(agenttest::Executer(keys));
        TaskExecuter::instance()->ProcessConfigXml(document);
        return *TaskExecuter::instance();
    }

    zvtest::TempFolder m_proc;
};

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
    EXPECT_TRUE(
        zvtest::WaitUntil([] { return zvtest::LinesContaining("maximum memory [").size() >= 3; }));
    scheduler.Shutdown(5000);
    // Passes never overlap: after each the one next is pending, no more.
    EXPECT_LE(scheduler.GetCount(), 1u);
    EXPECT_GE(calls.load(), 3);
    EXPECT_TRUE(zvtest::AnyLogContains("], delay [0.01] sec(s)"));
}

TEST_F(MaintenanceTest, AgentStartSchedulesTheFirstPassAfterTheConfiguredPeriod) {
    // A period that cannot be a delay takes the default instead of making
    // the passes run back to back.
    const struct {
        const char* configured;
        const char* scheduled;
    } rows[] = {{"1234.5", "1234.5"}, {"nan", "900"}, {"-5", "900"}};
    zvtest::TempFolder logs;  // provisioning mode forces file logging
    for (const auto& row : rows) {
        SCOPED_TRACE(row.configured);
        zvtest::ClearLog();
        ywCore::logger::instance()->set_base_filename(logs.str("agent").c_str());
        TaskExecuter& te =
            Configured(std::string("<ExecutionMode>provision</ExecutionMode>") +
                       "<MaintenancePeriod_s>" + row.configured + "</MaintenancePeriod_s>");
        te.Start();
        EXPECT_EQ(
            1u,
            zvtest::LinesContaining(std::string("], delay [") + row.scheduled + "] sec(s)").size());
        EXPECT_EQ(0u, te.Stop(5000));
        TaskExecuter::destroy();
    }
}

TEST_F(MaintenanceTest, PassRunsItsStepsInOrder) {
    TaskExecuter& te = Configured("");
    ywCore::manualresetevent shutdown(false);
    te.MaintenanceImpl(shutdown.GetHandle());
    const char* steps[] = {"removed thumbprints [", "fullReset flag [1]",
                           "maximum memory [104857600]", "applicable ["};
    std::size_t previous = 0;
    const auto lines = zvtest::LogTexts();
    for (const char* step : steps) {
        SCOPED_TRACE(step);
        std::size_t at = previous;
        while (at < lines.size() && lines[at].find(step) == std::string::npos) ++at;
        ASSERT_LT(at, lines.size());
        previous = at + 1;
    }
}

TEST_F(MaintenanceTest, FailingStepSkipsTheRestOfThePassAndTheChainGoesOn) {
    TaskExecuter& te = *TaskExecuter::instance();
    std::atomic<int> cleanups{0};
    te.SetMaintenanceStepHookForTests([&cleanups](const utf_string& step) {
        if (step == "CleanupThumbprintTrusted") {
            ++cleanups;
            throw std::runtime_error("thumbprints unavailable");
        }
    });
    ywCore::CommandSchedulerDyn scheduler("MT", 1, 2, 16);
    scheduler.Start();
    ASSERT_TRUE(MaintenanceWork::Make(scheduler, [] { return 0.01; }));
    EXPECT_TRUE(zvtest::WaitUntil([&cleanups] { return cleanups.load() >= 2; }));
    scheduler.Shutdown(5000);
    EXPECT_TRUE(zvtest::AnyLogContains("thumbprints unavailable"));
    EXPECT_FALSE(zvtest::AnyLogContains("maximum memory ["));
    EXPECT_FALSE(zvtest::AnyLogContains("applicable ["));
}

TEST_F(MaintenanceTest, RestartIsRequestedOnlyAboveTheLimitAndOnlyAsAService) {
    const std::string ignored =
        "Agent is running in interactive mode, restart request was ignored, memory usage [";
    const std::string requested = "Initiating Agent service restart...";
    const struct {
        std::size_t limit;
        bool interactive;
        bool restart;
        bool ignoredLine;
    } rows[] = {
        {kDefaultLimit, false, false, false},     // equal: no request
        {kDefaultLimit - 1, false, true, false},  // one byte more: a service restarts
        {kDefaultLimit - 1, true, false, true},   // a console only says so
    };
    SetResident(kDefaultLimit);
    ywCore::manualresetevent shutdown(true);  // the request returns at once
    for (const auto& row : rows) {
        SCOPED_TRACE(row.limit);
        SCOPED_TRACE(row.interactive);
        zvtest::ClearLog();
        agenttest::SystemLogRecorder systemLog;
        Configured("").SetInteractive(row.interactive, 30000);
        MemoryWatcher::PerformMaintenance(row.limit, shutdown.GetHandle());
        EXPECT_EQ(row.restart, zvtest::AnyLogContains(requested));
        EXPECT_EQ(row.ignoredLine, zvtest::AnyLogContains(ignored + "104857600], maximum allowed "
                                                                    "amount [104857599]"));
        if (row.restart) {
            EXPECT_TRUE(zvtest::AnyLogContains(
                " : memory usage [104857600] exceeds maximum allowed amount [104857599]. "));
        }
    }
    // The pass turns the configured mebibytes into bytes: 100 is the limit
    // the resident size equals, so nothing is requested.
    zvtest::ClearLog();
    Configured("<RestartMemoryUsage_mb>100</RestartMemoryUsage_mb>").SetInteractive(false, 30000);
    TaskExecuter::instance()->MaintenanceImpl(shutdown.GetHandle());
    EXPECT_TRUE(zvtest::AnyLogContains("maximum memory [104857600]"));
    EXPECT_FALSE(zvtest::AnyLogContains(requested));
    // A count too large for bytes is no limit at all; wrapping around would
    // make 2^44 + 1 mebibytes one mebibyte and restart the agent.
    zvtest::ClearLog();
    Configured("<RestartMemoryUsage_mb>17592186044417</RestartMemoryUsage_mb>")
        .SetInteractive(false, 30000);
    TaskExecuter::instance()->MaintenanceImpl(shutdown.GetHandle());
    EXPECT_TRUE(zvtest::AnyLogContains("maximum memory [18446744073709551615]"));
    EXPECT_FALSE(zvtest::AnyLogContains(requested));
}

TEST_F(MaintenanceTest, UnreadableMemoryNeverRestarts) {
    Configured("").SetInteractive(false, 30000);
    MemoryWatcher::SetProcessIdForTests(".." + m_proc.str("missing"));
    ywCore::manualresetevent shutdown(true);
    MemoryWatcher::PerformMaintenance(0, shutdown.GetHandle());
    EXPECT_TRUE(zvtest::AnyLogContains("maximum memory [0]"));
    EXPECT_FALSE(zvtest::AnyLogContains("Initiating Agent service restart..."));
    EXPECT_FALSE(zvtest::AnyLogContains("file descriptors count ["));
}

}  // namespace
