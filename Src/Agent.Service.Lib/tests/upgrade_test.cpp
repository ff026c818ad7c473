// The updater's work over recording fakes of the service and package
// operations: the attempts, the agent files moved aside and back, the retry
// with its fall-back, the starter's semaphore and the events it writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <boost/interprocess/sync/named_semaphore.hpp>
#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "Agent.Service.Lib/TaskExecuter.h"
#include "Agent.Service.Lib/UpgradeWork.h"
#include "Agent.Service.Lib/interim/InstallWorkStandIn.h"
#include "agent_test_support.h"
#include "core/host/directories.h"
#include "log_capture.h"
#include "system_log_recorder.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace {

namespace fs = boost::filesystem;
namespace fake = ProvisionClientLib::installfake;
using boost::interprocess::named_semaphore;

const std::map<std::string, std::string> kAgentFiles = {
    {"fips.cnf", "cnf"}, {"fips.so", "so"}, {"zviagent", "agent"}, {"zviagent.cfg", "cfg"}};

class UpgradeWorkTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        fake::Reset();
        for (const auto& file : kAgentFiles)
            zvtest::WriteFile(m_target.str(file.first), file.second);
        m_installer = m_packages.str("agent-" + std::to_string(::getpid()) + ".deb");
        m_semaphoreName = "AgentUpdater-" + fs::path(m_installer).filename().string();
        named_semaphore::remove(m_semaphoreName.c_str());
    }
    void TearDown() override {
        named_semaphore::remove(m_semaphoreName.c_str());
        fake::Reset();
        TaskExecuter::instance()->Stop(5000);
        TaskExecuter::destroy();
        FreshLogCaptureTest::TearDown();
    }
    // The agent state as the starter configures the updater.
    void Configure(const std::string& firstRetry = "0.01") {
        auto document = agenttest::Document(
            agenttest::Executer("<InstallerPath>" + m_installer + "</InstallerPath><InstallPath>" +
                                m_target.str() + "</InstallPath>") +
            "<update_timer><firstRetryTime>" + firstRetry +
            "</firstRetryTime><multiplier>2</multiplier><maxTimeout>0.08</maxTimeout></"
            "update_timer>");
        TaskExecuter::instance()->ProcessConfigXml(document);
    }
    // Runs the whole work on a pool of its own until it ends.
    void RunWork() {
        ywCore::CommandSchedulerDyn scheduler("UT", 1, 2, 16);
        scheduler.Start();
        auto work = std::make_shared<UpgradeWork>();
        scheduler.GetThreadpool().submitwork(work);
        EXPECT_EQ(0u, ywCore::WaitForSingleEvent(work->GetCompletionEvent(), 10000));
        scheduler.Shutdown(5000);
    }
    // The install folder holds the agent files under their own names with
    // their own contents, and nothing else.
    void ExpectFilesAsBefore(const std::map<std::string, std::string>& files = kAgentFiles) {
        std::map<std::string, std::string> found;
        for (fs::directory_iterator it(m_target.path()), end; it != end; ++it) {
            const std::string name = it->path().filename().string();
            found[name] = fs::is_symlink(it->symlink_status())
                              ? "link"
                              : zvtest::ReadFile(it->path().string());
        }
        EXPECT_EQ(files, found);
    }
    static std::vector<std::string> Arguments(const std::string& operation) {
        for (const auto& call : fake::Calls()) {
            if (call.operation == operation) return call.arguments;
        }
        return {};
    }

    zvtest::TempFolder m_target;
    zvtest::TempFolder m_packages;
    std::string m_installer;
    std::string m_semaphoreName;
};

TEST_F(UpgradeWorkTest, SuccessReportsItStopsTheUpdateServiceAndDeletesTheMovedFiles) {
    Configure();
    named_semaphore semaphore(boost::interprocess::create_only, m_semaphoreName.c_str(), 0);
    std::atomic<int> postedBeforeAttempt{-1};
    fake::SetBehaviour("StopAgentService", [&] {
        postedBeforeAttempt = semaphore.try_wait() ? 1 : 0;
        return 0ul;
    });
    agenttest::SystemLogRecorder systemLog;
    RunWork();

    const std::string event =
        "ruzazerez.update successfully completed installation of the Agent [" + m_installer + "]";
    const auto entries = agenttest::SystemLogRecorder::Recorded();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(event, entries[0].text);
    EXPECT_TRUE(zvtest::AnyLogContains(event));
    // Posted once, before the first attempt.
    EXPECT_EQ(1, postedBeforeAttempt.load());
    EXPECT_FALSE(semaphore.try_wait());

    EXPECT_EQ((std::vector<std::string>{m_installer}), Arguments("InstallAgentPackage"));
    EXPECT_EQ((std::vector<std::string>{zv::directories::GetProgramPath(), m_target.str()}),
              Arguments("HandleUpdatedAgentService"));
    EXPECT_EQ((std::vector<std::string>{"ruzazerez.update", "-", "0"}),
              Arguments("HandleDeleteService"));
    EXPECT_EQ((std::vector<std::string>{"ruzazerez.update", "-", "1"}),
              Arguments("HandleStopService"));
    EXPECT_EQ(0u, fake::Count("StartAgentService"));
    // The fake installed nothing: the moved files are gone, the
    // configuration never moved.
    ExpectFilesAsBefore({{"zviagent.cfg", "cfg"}});
}

TEST_F(UpgradeWorkTest, FailedAttemptPutsEveryMovedFileBack) {
    const struct {
        const char* name;
        std::function<unsigned long()> installs;
        std::function<unsigned long()> handsBack;
    } rows[] = {
        {"install fails", [] { return 5ul; }, nullptr},
        {"hand-back fails", nullptr, [] { return 2ul; }},
        {"install throws", []() -> unsigned long { throw std::runtime_error("installer crashed"); },
         nullptr},
        {"hand-back throws", nullptr,
         []() -> unsigned long { throw std::runtime_error("service manager gone"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fake::Reset();
        if (row.installs) fake::SetBehaviour("InstallAgentPackage", row.installs);
        if (row.handsBack) fake::SetBehaviour("HandleUpdatedAgentService", row.handsBack);
        UpgradeWork work;
        const auto result =
            work.execute_update(m_installer, m_target.str(), zv::directories::GetProgramPath());
        EXPECT_EQ(0, result.first);
        EXPECT_EQ(m_installer, result.second);
        ExpectFilesAsBefore();
        EXPECT_EQ(0u, fake::Count("HandleDeleteService"));
    }
}

TEST_F(UpgradeWorkTest, StatusFailureDuringTheMovesPutsTheMovedFilesBack) {
    // A link to itself: its status query fails after "fips.cnf" was moved.
    fs::remove(m_target.path() / "fips.so");
    fs::create_symlink("fips.so", m_target.path() / "fips.so");
    UpgradeWork work;
    EXPECT_EQ(0, work.execute_update(m_installer, m_target.str(), "").first);
    auto files = kAgentFiles;
    files["fips.so"] = "link";
    ExpectFilesAsBefore(files);
    EXPECT_TRUE(zvtest::AnyLogContains("fips.cnf.delete] was renamed to ["));
    EXPECT_EQ(0u, fake::Count("InstallAgentPackage"));
}

TEST_F(UpgradeWorkTest, MissingFileIsSkippedAndALeftoverMovedFileIsDeletedFirst) {
    fs::remove(m_target.path() / "fips.cnf");
    zvtest::WriteFile(m_target.str("zviagent.delete"), "leftover");
    fake::SetBehaviour("InstallAgentPackage", [] { return 5ul; });
    UpgradeWork work;
    EXPECT_EQ(0, work.execute_update(m_installer, m_target.str(), "").first);
    EXPECT_TRUE(zvtest::AnyLogContains("agent binary filename [fips.cnf], exists [0]"));
    EXPECT_TRUE(zvtest::AnyLogContains("files count [2]"));
    auto files = kAgentFiles;
    files.erase("fips.cnf");
    ExpectFilesAsBefore(files);
}

TEST_F(UpgradeWorkTest, FailingAttemptsFallBackToTheOldAgentService) {
    // Waits of 0.01, 0.02, 0.04 and 0.08 s: the one at the maximum lets the
    // next failure start the old agent. A refused package does so at once.
    const struct {
        unsigned long code;
        std::size_t attempts;
    } rows[] = {{5, 5}, {ProvisionClientLib::kInstallerRefused, 1}};
    Configure();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        fake::Reset();
        const unsigned long code = row.code;
        fake::SetBehaviour("InstallAgentPackage", [code] { return code; });
        RunWork();
        EXPECT_EQ(row.attempts, fake::Count("InstallAgentPackage"));
        EXPECT_EQ(1u, fake::Count("StartAgentService"));
        const auto calls = fake::Calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ("HandleStopService", calls.back().operation);
        EXPECT_EQ((std::vector<std::string>{"ruzazerez.update", "-", "1"}), calls.back().arguments);
        ExpectFilesAsBefore();
    }
}

TEST_F(UpgradeWorkTest, RetrySettingsThatCannotPaceTakeTheirDefaults) {
    const double nan = std::nan("");
    const struct {
        std::vector<double> configured;  // first, max, multiplier
        double first, max, multiplier;
    } rows[] = {
        {{0.01, 0.08, 3}, 0.01, 0.08, 3},
        {{nan, nan, nan}, 60, 1800, 2},
        {{-1, -5, -2}, 60, 1800, 2},
        {{0, 0, 0}, 0, 0, 0},
        // Delays that start at 0 or shrink would repeat the attempts without
        // a wait and never reach the maximum that brings the old agent back.
        {{0, 0.08, 2}, 60, 0.08, 2},
        {{0.01, 0.08, 0}, 0.01, 0.08, 2},
        {{0.01, 0.08, 0.5}, 0.01, 0.08, 2},
        {{0.01, 0.08, 1}, 0.01, 0.08, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        const auto settings = UpgradeWork::RetrySettings(row.configured);
        EXPECT_EQ(row.first, settings.firstRetryTime);
        EXPECT_EQ(row.max, settings.maxTimeout);
        EXPECT_EQ(row.multiplier, settings.multiplier);
    }
}

TEST_F(UpgradeWorkTest, ShutdownDuringAWaitEndsTheWork) {
    Configure("60");
    fake::SetBehaviour("InstallAgentPackage", [] { return 5ul; });
    agenttest::SystemLogRecorder systemLog;
    ywCore::CommandSchedulerDyn scheduler("UT", 1, 2, 16);
    scheduler.Start();
    auto work = std::make_shared<UpgradeWork>();
    scheduler.GetThreadpool().submitwork(work);
    ASSERT_TRUE(zvtest::WaitUntil([] { return zvtest::AnyLogContains("files count [3]"); }));
    scheduler.Shutdown(5000);
    EXPECT_EQ(0u, ywCore::WaitForSingleEvent(work->GetCompletionEvent(), 5000));
    const auto entries = agenttest::SystemLogRecorder::Recorded();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("Shutdown was requested.", entries[0].text);
    EXPECT_EQ(1u, fake::Count("InstallAgentPackage"));
    EXPECT_EQ(0u, fake::Count("StartAgentService"));
}

TEST_F(UpgradeWorkTest, MissingSemaphoreIsLoggedAndTheAttemptRuns) {
    Configure();
    RunWork();
    EXPECT_TRUE(zvtest::AnyLogContains("failed to open/post Agent Updater Running Semaphore : ["));
    EXPECT_EQ(1u, fake::Count("InstallAgentPackage"));
}

}  // namespace
