// The updater's work over the install work with a fake service-control
// script in D ("zviagent_path" = D/zviagent) and fake "dpkg" and "dpkg-deb"
// first on the PATH: the attempts, the agent files moved aside and back, the
// retry with its fall-back, a refused package, the starter's semaphore and
// the events it writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <boost/interprocess/sync/named_semaphore.hpp>
#include <cmath>
#include <map>
#include <memory>
#include <string>

#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "Agent.Service.Lib/upgrade/UpgradeWork.h"
#include "Provision.Client.Lib/install/PackageManager.h"
#include "Provision.Client.Lib/tests/installwork_fixture.h"
#include "agent_test_support.h"
#include "log_capture.h"
#include "system_log_recorder.h"
#include "wait_until.h"

namespace {

namespace fs = boost::filesystem;
using boost::interprocess::named_semaphore;
using installtest::Calls;

const std::map<std::string, std::string> kAgentFiles = {
    {"fips.cnf", "cnf"}, {"fips.so", "so"}, {"zviagent", "agent"}, {"zviagent.cfg", "cfg"}};
const std::string kSavedConfig =
    "<?xml version=\"1.0\"?>\n<configuration><version>2.0</version></configuration>\n";

std::size_t CountOf(const Calls& calls, const std::string& call) {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

// The install folder T = D/opt/agent holds the agent files; the updater runs
// from D/.update.service, which holds the saved configuration; the package
// passes the installer check.
class UpgradeWorkTest : public installtest::InstallWorkFixture {
protected:
    void SetUp() override {
        InstallWorkFixture::SetUp();
        fs::create_directories(T());
        for (const auto& file : kAgentFiles) zvtest::WriteFile(T(file.first), file.second);
        fs::create_directories(D(".update.service"));
        zvtest::WriteFile(Updater(), "updater");
        zvtest::WriteFile(D(".update.service/zviagent.cfgsave"), kSavedConfig);
        fs::create_directories(D("pkg"));
        ::chmod(D("pkg").c_str(), 0755);
        m_installer = D("pkg/agent-" + std::to_string(::getpid()) + ".deb");
        zvtest::WriteFile(m_installer, "package");
        ::chmod(m_installer.c_str(), 0644);
        m_semaphoreName = "AgentUpdater-" + fs::path(m_installer).filename().string();
        named_semaphore::remove(m_semaphoreName.c_str());
        WriteDpkg();
        ExitWith("status", 3);  // both services exist and are stopped
    }
    void TearDown() override {
        named_semaphore::remove(m_semaphoreName.c_str());
        TaskExecuter::instance()->Stop(5000);
        TaskExecuter::destroy();
        InstallWorkFixture::TearDown();
    }
    std::string T(const std::string& name = "") const {
        return D("opt/agent") + (name.empty() ? "" : "/" + name);
    }
    std::string Updater() const { return D(".update.service/zviagent"); }
    // The agent state as the starter configures the updater.
    void Configure(const std::string& firstRetry = "0.01") {
        auto document = agenttest::Document(
            agenttest::Executer("<InstallerPath>" + m_installer + "</InstallerPath><InstallPath>" +
                                T() + "</InstallPath>") +
            "<update_timer><firstRetryTime>" + firstRetry +
            "</firstRetryTime><multiplier>2</multiplier><maxTimeout>0.08</maxTimeout></"
            "update_timer>");
        TaskExecuter::instance()->ProcessConfigXml(document);
        // The agent state's configuration names the distribution afresh.
        ProvisionClientLib::ProvisionTaskExecuter::instance()->SetAgentDistroInfo(
            {{"pkg_distro", "debian"}});
    }
    // Runs the whole work on a pool of its own until it ends.
    void RunWork() {
        ywCore::CommandSchedulerDyn scheduler("UT", 1, 2, 16);
        scheduler.Start();
        auto work = std::make_shared<UpgradeWork>(Updater());
        scheduler.GetThreadpool().submitwork(work);
        EXPECT_EQ(0u, ywCore::WaitForSingleEvent(work->GetCompletionEvent(), 10000));
        scheduler.Shutdown(5000);
    }
    std::pair<int, utf_string> Attempt(const std::string& programPath) {
        UpgradeWork work(programPath);
        return work.execute_update(m_installer, T(), programPath);
    }
    // The install folder holds the agent files under their own names with
    // their own contents, and nothing else.
    void ExpectFilesAsBefore(const std::map<std::string, std::string>& files = kAgentFiles) {
        std::map<std::string, std::string> found;
        for (fs::directory_iterator it(T()), end; it != end; ++it) {
            const std::string name = it->path().filename().string();
            found[name] = fs::is_symlink(it->symlink_status())
                              ? "link"
                              : zvtest::ReadFile(it->path().string());
        }
        EXPECT_EQ(files, found);
    }
    std::size_t Installs() const {
        return CountOf(ToolCalls(), "dpkg [--install] [" + m_installer + "]");
    }

    std::string m_installer;
    std::string m_semaphoreName;
};

TEST_F(UpgradeWorkTest, SuccessReportsItDeletesTheUpdateServiceAndTheMovedFiles) {
    Configure();
    ExitWith("status", "ruzazerez.update", 0);  // the updater's own service runs
    named_semaphore semaphore(boost::interprocess::create_only, m_semaphoreName.c_str(), 0);
    agenttest::SystemLogRecorder systemLog;
    RunWork();

    const std::string event =
        "ruzazerez.update successfully completed installation of the Agent [" + m_installer + "]";
    const auto entries = agenttest::SystemLogRecorder::Recorded();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(event, entries[0].text);
    EXPECT_TRUE(zvtest::AnyLogContains(event));
    // Posted once, before the first attempt stopped the agent service.
    EXPECT_TRUE(semaphore.try_wait());
    EXPECT_FALSE(semaphore.try_wait());
    const auto log = zvtest::LogTexts();
    const auto at = [&log](const std::string& text) {
        return std::find_if(log.begin(), log.end(), [&text](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    };
    EXPECT_LT(at("posted Agent Updater Running Semaphore"), at("agent target path ["));

    EXPECT_EQ(ToolCalls(),
              (Calls{"dpkg-deb [--field] [" + m_installer + "] [Package]",
                     "dpkg [--status] [zviagent]", "dpkg [--install] [" + m_installer + "]"}));
    // Then the update service: deleted (detached), and stopped (detached)
    // after the status and the process lookup found it running; the detached
    // runs land in any order.
    ASSERT_TRUE(zvtest::WaitUntil([&] { return ScriptCalls().size() == 7; }));
    const Calls calls = ScriptCalls();
    EXPECT_EQ(Calls(calls.begin(), calls.begin() + 3),
              (Calls{"status ruzazerez", "status ruzazerez", "start ruzazerez"}));
    Calls rest(calls.begin() + 3, calls.end());
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (Calls{"status ruzazerez.update", "status ruzazerez.update",
                           "stop ruzazerez.update", "stopanddisable ruzazerez.update"}));
    // Nothing was installed: the moved files are gone, and the configuration,
    // never moved, is the saved one copied back.
    ExpectFilesAsBefore({{"zviagent.cfg", kSavedConfig}});
}

TEST_F(UpgradeWorkTest, FailedAttemptPutsEveryMovedFileBack) {
    const struct {
        const char* name;
        int installRc;
        bool savedConfig;
        Calls script;
    } rows[] = {
        {"install fails", 5, true, {"status ruzazerez"}},
        // No saved configuration: the hand-back fails and the agent service
        // is not started.
        {"hand-back fails", 0, false, {"status ruzazerez", "status ruzazerez"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ForgetCalls();
        zvtest::WriteFile(D("rc.--install"), std::to_string(row.installRc));
        if (!row.savedConfig) fs::remove(D(".update.service/zviagent.cfgsave"));
        const auto result = Attempt(Updater());
        EXPECT_EQ(0, result.first);
        EXPECT_EQ(m_installer, result.second);
        ExpectFilesAsBefore();
        EXPECT_EQ(ScriptCalls(), row.script);
    }
}

TEST_F(UpgradeWorkTest, StatusFailureDuringTheMovesPutsTheMovedFilesBack) {
    // A link to itself: its status query fails after "fips.cnf" was moved.
    fs::remove(T("fips.so"));
    fs::create_symlink("fips.so", T("fips.so"));
    EXPECT_EQ(0, Attempt("").first);
    auto files = kAgentFiles;
    files["fips.so"] = "link";
    ExpectFilesAsBefore(files);
    EXPECT_TRUE(zvtest::AnyLogContains("fips.cnf.delete] was renamed to ["));
    EXPECT_TRUE(ToolCalls().empty());
}

TEST_F(UpgradeWorkTest, MissingFileIsSkippedAndALeftoverMovedFileIsDeletedFirst) {
    fs::remove(T("fips.cnf"));
    zvtest::WriteFile(T("zviagent.delete"), "leftover");
    zvtest::WriteFile(D("rc.--install"), "5");
    EXPECT_EQ(0, Attempt("").first);
    EXPECT_TRUE(zvtest::AnyLogContains("agent binary filename [fips.cnf], exists [0]"));
    EXPECT_TRUE(zvtest::AnyLogContains("files count [2]"));
    auto files = kAgentFiles;
    files.erase("fips.cnf");
    ExpectFilesAsBefore(files);
}

TEST_F(UpgradeWorkTest, FailingAttemptsFallBackToTheOldAgentService) {
    // Waits of 0.01, 0.02, 0.04 and 0.08 s: the one at the maximum lets the
    // next failure start the old agent, which then stops the update service.
    Configure();
    ExitWith("status", "ruzazerez.update", 0);
    zvtest::WriteFile(D("rc.--install"), "5");
    RunWork();
    EXPECT_EQ(5u, Installs());
    ASSERT_TRUE(
        zvtest::WaitUntil([&] { return CountOf(ScriptCalls(), "stop ruzazerez.update") == 1; }));
    const Calls calls = ScriptCalls();
    EXPECT_EQ(1u, CountOf(calls, "start ruzazerez"));
    EXPECT_EQ(Calls(calls.end() - 4, calls.end()),
              (Calls{"start ruzazerez", "status ruzazerez.update", "status ruzazerez.update",
                     "stop ruzazerez.update"}));
    ExpectFilesAsBefore();
}

TEST_F(UpgradeWorkTest, RefusedPackageStartsTheOldAgentAtOnceAndIsNotTriedAgain) {
    Configure("60");  // a wait would outlast the test
    ::chmod(m_installer.c_str(), 0666);
    agenttest::SystemLogRecorder systemLog;
    RunWork();
    EXPECT_TRUE(ToolCalls().empty());
    EXPECT_EQ(1u, CountOf(ScriptCalls(), "start ruzazerez"));
    const std::string text = "installer [" + m_installer + "] was refused, no further attempts";
    std::size_t errors = 0;
    for (const auto& line : zvtest::LinesContaining(text)) {
        errors += line.level == ywCore::logger::error ? 1 : 0;
    }
    EXPECT_EQ(1u, errors);
    const auto entries = agenttest::SystemLogRecorder::Recorded();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(text, entries[0].text);
    ExpectFilesAsBefore();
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
    zvtest::WriteFile(D("rc.--install"), "5");
    agenttest::SystemLogRecorder systemLog;
    ywCore::CommandSchedulerDyn scheduler("UT", 1, 2, 16);
    scheduler.Start();
    auto work = std::make_shared<UpgradeWork>(Updater());
    scheduler.GetThreadpool().submitwork(work);
    ASSERT_TRUE(zvtest::WaitUntil([] { return zvtest::AnyLogContains("files count [3]"); }));
    scheduler.Shutdown(5000);
    EXPECT_EQ(0u, ywCore::WaitForSingleEvent(work->GetCompletionEvent(), 5000));
    const auto entries = agenttest::SystemLogRecorder::Recorded();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("Shutdown was requested.", entries[0].text);
    EXPECT_EQ(1u, Installs());
    EXPECT_EQ(0u, CountOf(ScriptCalls(), "start ruzazerez"));
}

TEST_F(UpgradeWorkTest, MissingSemaphoreIsLoggedAndTheAttemptRuns) {
    Configure();
    RunWork();
    EXPECT_TRUE(zvtest::AnyLogContains("failed to open/post Agent Updater Running Semaphore : ["));
    EXPECT_EQ(1u, Installs());
    // The detached deletion of the update service ends before the folder goes.
    EXPECT_TRUE(zvtest::WaitUntil(
        [&] { return CountOf(ScriptCalls(), "stopanddisable ruzazerez.update") == 1; }));
}

}  // namespace
