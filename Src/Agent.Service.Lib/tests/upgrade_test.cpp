// The updater's work over the install work with a fake service-control
// script in D ("zviagent_path" = D/zviagent) and fake "dpkg", "dpkg-deb" and
// "dpkg-query" first on the PATH: the installed package saved first, the
// attempts with the package checked before the agent stops, the saved
// package put back and the old agent started after each failure, the retry
// with its end, a refused package, the starter's semaphore, the events it
// writes and the wait for the new agent to work.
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
#include <thread>

#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "Agent.Service.Lib/upgrade/UpgradeWork.h"
#include "Provision.Client.Lib/install/PackageManager.h"
#include "Provision.Client.Lib/install/RegistrationMark.h"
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
        fs::create_directories(D("pkg/.agent-upgrade-1"));
        ::chmod(D("pkg").c_str(), 0755);
        ::chmod(D("pkg/.agent-upgrade-1").c_str(), 0755);
        m_installer = D("pkg/.agent-upgrade-1/agent-" + std::to_string(::getpid()) + ".deb");
        zvtest::WriteFile(m_installer, "package");
        ::chmod(m_installer.c_str(), 0644);
        m_semaphoreName = "AgentUpdater-" + fs::path(m_installer).filename().string();
        named_semaphore::remove(m_semaphoreName.c_str());
        WriteDpkg();
        WritePackageTools("install ok installed");
        ExitWith("status", 3);  // both services exist and are stopped
    }
    // Fakes of the package tools that saving the installed package asks:
    // "dpkg-query --show" reports `state` and version 1.0, "--status" the
    // record of version 1.0; "dpkg-deb --field F Version" gives 1.0 for a
    // saved package and 2.0 for the installer (the file "offered" gives
    // another), "--build" writes its file.
    void WritePackageTools(const std::string& state) const {
        const std::string record =
            "{ printf '%s' \"$(basename \"$0\")\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; "
            "done; printf '\\n'; } >> '" +
            D("tools") + "'\n";
        svctest::WriteExecutable(D("bin/dpkg-query"),
                                 "#!/bin/sh\n" + record +
                                     "case \"$1\" in\n"
                                     "  --show) printf '" +
                                     state +
                                     "\\n1.0\\n' ;;\n"
                                     "  --status) printf 'Package: zviagent\\nStatus: " +
                                     state +
                                     "\\nVersion: 1.0\\nArchitecture: amd64\\n' ;;\n"
                                     "esac\nexit 0\n",
                                 0755);
        svctest::WriteExecutable(
            D("bin/dpkg-deb"),
            "#!/bin/sh\n" + record +
                "case \"$1 $3\" in\n"
                "  \"--field Version\") case \"$2\" in */rollback/*) echo 1.0 ;; *) cat '" +
                D("offered") +
                "' 2>/dev/null || echo 2.0 ;; esac ;;\n"
                "  \"--field Package\") cat '" +
                D("name") +
                "' ;;\n"
                "  -Zgzip*) [ -e '" +
                D("build.fails") +
                "' ] && exit 2\n"
                "    for last; do :; done; echo saved > \"$last\" ;;\n"
                "esac\nexit 0\n",
            0755);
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
    // Runs the whole work on a pool of its own until it ends; the new agent
    // works as `works` says.
    void RunWork(bool works = true) {
        ywCore::CommandSchedulerDyn scheduler("UT", 1, 2, 16);
        scheduler.Start();
        auto work = std::make_shared<UpgradeWork>(Updater(), &UpgradeWork::Settings_t::Agent,
                                                  AgentWorks(works));
        scheduler.GetThreadpool().submitwork(work);
        EXPECT_EQ(0u, ywCore::WaitForSingleEvent(work->GetCompletionEvent(), 10000));
        scheduler.Shutdown(5000);
    }
    UpgradeWork::AgentCheck_t AgentWorks(bool works) {
        return [this, works](const utf_string& installPath, bool, const ywCore::event_handle_t&) {
            m_checkedFolder = installPath;
            return works;
        };
    }
    std::pair<int, utf_string> Attempt(bool works = true) {
        UpgradeWork work(Updater(), &UpgradeWork::Settings_t::Agent, AgentWorks(works));
        return work.execute_update(m_installer, T(), Updater(), Saved());
    }
    std::string Saved() const { return D(".update.service/rollback/zviagent_1.0_amd64.deb"); }
    std::size_t SavedInstalls() const {
        return CountOf(ToolCalls(), "dpkg [--install] [" + Saved() + "]");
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
    std::string m_checkedFolder;
};

TEST_F(UpgradeWorkTest, SuccessSavesTheOldPackageFirstAndRemovesWhatOnlyTheUpgradeNeeded) {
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
    // Posted once, before anything else.
    EXPECT_TRUE(semaphore.try_wait());
    EXPECT_FALSE(semaphore.try_wait());
    const auto log = zvtest::LogTexts();
    const auto at = [&log](const std::string& text) {
        return std::find_if(log.begin(), log.end(), [&text](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    };
    EXPECT_LT(at("posted Agent Updater Running Semaphore"), at("saved installed package ["));
    EXPECT_LT(at("saved installed package ["), at("agent service process ["));

    // The installed package saved, then the installer checked and installed;
    // the saved one is not needed.
    const Calls tools = ToolCalls();
    const auto saving = std::find(tools.begin(), tools.end(), "dpkg-query [--status] [zviagent]");
    const auto checking =
        std::find(tools.begin(), tools.end(), "dpkg-deb [--field] [" + m_installer + "] [Package]");
    EXPECT_LT(saving, checking);
    EXPECT_EQ(1u, Installs());
    EXPECT_EQ(0u, SavedInstalls());
    EXPECT_EQ(T(), m_checkedFolder);
    // The agent was stopped once and started once; the update service is
    // deleted and stopped (detached, in any order).
    ASSERT_TRUE(zvtest::WaitUntil([&] {
        return CountOf(ScriptCalls(), "stopanddisable ruzazerez.update") == 1 &&
               CountOf(ScriptCalls(), "stop ruzazerez.update") == 1;
    }));
    EXPECT_EQ(1u, CountOf(ScriptCalls(), "start ruzazerez"));
    // What only this upgrade needed is gone: the saved package and the
    // installer's private copy.
    EXPECT_FALSE(fs::exists(D(".update.service/rollback")));
    EXPECT_FALSE(fs::exists(D("pkg/.agent-upgrade-1")));
    EXPECT_TRUE(fs::exists(D("pkg")));
    EXPECT_EQ(kSavedConfig, zvtest::ReadFile(T("zviagent.cfg")));
}

TEST_F(UpgradeWorkTest, AFailedAttemptPutsTheSavedPackageBackAndStartsTheOldAgent) {
    const struct {
        const char* name;
        int installRc;
        bool agentWorks;
        std::size_t agentStarts;
    } rows[] = {
        {"install fails", 5, true, 1},
        {"the new agent does not work", 0, false, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ForgetCalls();
        fs::remove(D("tools"));
        zvtest::WriteFile(D("rc.--install"), std::to_string(row.installRc));
        zvtest::WriteFile(Saved(), "saved");
        ProvisionClientLib::RecordRegistration(T());
        const auto result = Attempt(row.agentWorks);
        EXPECT_EQ(0, result.first);
        EXPECT_EQ(m_installer, result.second);
        EXPECT_EQ(1u, Installs());
        EXPECT_EQ(1u, SavedInstalls());
        const Calls tools = ToolCalls();
        EXPECT_EQ("dpkg [--install] [" + Saved() + "]", tools.back());
        // The old agent started last, with the saved configuration.
        const Calls script = ScriptCalls();
        EXPECT_EQ(row.agentStarts, CountOf(script, "start ruzazerez"));
        EXPECT_EQ("start ruzazerez", script.back());
        EXPECT_EQ(kSavedConfig, zvtest::ReadFile(T("zviagent.cfg")));
        // The old agent's registration does not count for the new one.
        EXPECT_EQ(0, ProvisionClientLib::RegisteredProcess(T()));
    }
}

TEST_F(UpgradeWorkTest, FailingAttemptsKeepTheOldAgentRunningBetweenThemAndEndWithIt) {
    // Waits of 0.01, 0.02, 0.04 and 0.08 s: the one at the maximum ends the
    // work after the next failure, with the old agent running.
    Configure();
    ExitWith("status", "ruzazerez.update", 0);
    zvtest::WriteFile(D("rc.--install"), "5");
    RunWork();
    EXPECT_EQ(5u, Installs());
    EXPECT_EQ(5u, SavedInstalls());
    ASSERT_TRUE(
        zvtest::WaitUntil([&] { return CountOf(ScriptCalls(), "stop ruzazerez.update") == 1; }));
    // Each failure started the old agent again at once, and so did the end.
    EXPECT_EQ(6u, CountOf(ScriptCalls(), "start ruzazerez"));
    EXPECT_FALSE(fs::exists(D(".update.service/rollback")));
}

TEST_F(UpgradeWorkTest, AnInstalledAgentThatCannotBeSavedIsNotReplaced) {
    // Waits of 0.01 to 0.08 s: each attempt tries the save again, and the
    // work ends after the last one with the old agent never stopped.
    Configure();
    ExitWith("status", "ruzazerez.update", 0);
    zvtest::WriteFile(D("build.fails"), "");
    RunWork();
    EXPECT_EQ(0u, Installs());
    EXPECT_EQ(0u, CountOf(ScriptCalls(), "stop ruzazerez"));
    EXPECT_EQ(5u, CountOf(ToolCalls(), "dpkg-query [--status] [zviagent]"));
    ASSERT_TRUE(
        zvtest::WaitUntil([&] { return CountOf(ScriptCalls(), "stop ruzazerez.update") == 1; }));
    EXPECT_TRUE(zvtest::AnyLogContains("the installed agent could not be saved: installer ["));

    // Where the tool could not save it anyway (nothing complete is
    // installed), the attempt goes on.
    ForgetCalls();
    fs::remove(D("tools"));
    WritePackageTools("install reinstreq half-installed");
    zvtest::WriteFile(D("build.fails"), "");
    // The first run took the installer's copy away when it ended.
    fs::create_directories(fs::path(m_installer).parent_path());
    zvtest::WriteFile(m_installer, "package");
    ::chmod(m_installer.c_str(), 0644);
    RunWork();
    EXPECT_EQ(1u, Installs());
}

TEST_F(UpgradeWorkTest, ARefusedPackageNeverStopsTheAgentAndIsNotTriedAgain) {
    Configure("60");  // a wait would outlast the test
    ::chmod(m_installer.c_str(), 0666);
    agenttest::SystemLogRecorder systemLog;
    RunWork();
    EXPECT_EQ(0u, Installs());
    EXPECT_EQ(0u, SavedInstalls());
    EXPECT_EQ(0u, CountOf(ScriptCalls(), "stop ruzazerez"));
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
}

// An agent whose stop fails would run while the package replaces its
// files: the attempt installs nothing and leaves the agent started.
TEST_F(UpgradeWorkTest, AnAgentThatDoesNotStopIsNotReplaced) {
    zvtest::WriteFile(Saved(), "saved");
    ExitWith("status", "ruzazerez", 0);
    ExitWith("stop", "ruzazerez", 1);
    const auto result = Attempt();
    EXPECT_EQ(0, result.first);
    EXPECT_EQ(m_installer, result.second);
    EXPECT_EQ(0u, Installs());
    EXPECT_EQ(0u, SavedInstalls());
    const Calls script = ScriptCalls();
    EXPECT_EQ(1u, CountOf(script, "stop ruzazerez"));
    ASSERT_FALSE(script.empty());
    EXPECT_EQ("start ruzazerez", script.back());
    ExpectFilesAsBefore();
    EXPECT_TRUE(zvtest::AnyLogContains("the agent service did not stop, code [1]: installer [" +
                                       m_installer + "] is not installed"));
}

TEST_F(UpgradeWorkTest, AnUpdaterRunAgainKeepsThePackageItSavedBeforeTheInstallBroke) {
    const struct {
        const char* name;
        std::string state;
        const char* offered;  // the installer's version
        bool earlier;
        bool fresh;  // a new package is saved
    } rows[] = {
        {"installed, nothing saved", "install ok installed", "2.0", false, true},
        {"installed, an earlier save of the same version", "install ok installed", "2.0", true,
         true},
        {"half installed, saved before", "install reinstreq half-installed", "2.0", true, false},
        {"half installed, nothing saved", "install reinstreq half-installed", "2.0", false, false},
        // A package of the installed version: once it is installed, the
        // files on the disk are its own, not those of the version before.
        {"installed at the offered version, saved before", "install ok installed", "1.0", true,
         false},
        {"installed at the offered version, nothing saved", "install ok installed", "1.0", false,
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(D(".update.service/rollback"));
        fs::remove(D("tools"));
        zvtest::WriteFile(D("offered"), std::string(row.offered) + "\n");
        WritePackageTools(row.state);
        if (row.earlier) {
            fs::create_directories(D(".update.service/rollback"));
            zvtest::WriteFile(Saved(), "earlier");
        }
        const std::string saved = UpgradeWork::SaveInstalledAgent(Updater(), m_installer);
        const bool built = fs::exists(Saved()) && zvtest::ReadFile(Saved()) == "saved\n";
        EXPECT_EQ(row.fresh, built);
        if (row.fresh) {
            EXPECT_EQ(Saved(), saved);
            EXPECT_EQ("saved\n", zvtest::ReadFile(Saved()));
        } else if (row.earlier) {
            EXPECT_EQ(Saved(), saved);
            EXPECT_EQ("earlier", zvtest::ReadFile(Saved()));
        } else {
            EXPECT_EQ("", saved);
        }
    }
}

TEST_F(UpgradeWorkTest, TheNewAgentWorksOnceItRegistersOrRunsSteadily) {
    // The service's process: a live child of this test, or none (-1).
    RunServiceProcess(D("svc/zviagent"));
    const unsigned long live = static_cast<unsigned long>(m_helpers.back()->GetPid());
    const unsigned long none = static_cast<unsigned long>(-1);
    const auto others = static_cast<zv::pid_t>(::getpid());
    const struct {
        const char* name;
        bool connected;
        unsigned long pid;
        zv::pid_t registered;  // 0: no note
        bool works;
    } rows[] = {
        {"registered", true, live, static_cast<zv::pid_t>(live), true},
        {"the old agent's note", true, live, others, false},
        {"no note", true, live, 0, false},
        {"no service process", true, none, 0, false},
        {"not connected before, runs steadily", false, live, 0, true},
        {"not connected before, registered", false, live, static_cast<zv::pid_t>(live), true},
        {"not connected before, not running", false, none, 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ProvisionClientLib::ClearRegistration(T());
        if (row.registered != 0) {
            zvtest::WriteFile(T(ProvisionClientLib::kRegistrationMarkName),
                              std::to_string(row.registered) + "\n");
        }
        EXPECT_EQ(row.works,
                  UpgradeWork::NewAgentWorksWithin(
                      T(), row.connected, ywCore::event_handle_t(), std::chrono::milliseconds(1500),
                      std::chrono::milliseconds(200), [&row] { return row.pid; }));
    }
}

TEST_F(UpgradeWorkTest, TheRegistrationNoteNamesTheProcessThatRegistered) {
    EXPECT_EQ(0, ProvisionClientLib::RegisteredProcess(T()));
    ProvisionClientLib::RecordRegistration(T());
    EXPECT_EQ(::getpid(), ProvisionClientLib::RegisteredProcess(T()));
    struct stat info {};
    ASSERT_EQ(0, ::stat(T(ProvisionClientLib::kRegistrationMarkName).c_str(), &info));
    EXPECT_EQ(0644u, info.st_mode & 07777);
    for (const char* bad : {"", "x12", "-5", "99999999999"}) {
        zvtest::WriteFile(T(ProvisionClientLib::kRegistrationMarkName), bad);
        EXPECT_EQ(0, ProvisionClientLib::RegisteredProcess(T())) << bad;
    }
    EXPECT_TRUE(ProvisionClientLib::ClearRegistration(T()));
    EXPECT_FALSE(fs::exists(T(ProvisionClientLib::kRegistrationMarkName)));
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
    auto work =
        std::make_shared<UpgradeWork>(Updater(), &UpgradeWork::Settings_t::Agent, AgentWorks(true));
    scheduler.GetThreadpool().submitwork(work);
    ASSERT_TRUE(zvtest::WaitUntil([&] { return SavedInstalls() == 1; }));
    scheduler.Shutdown(5000);
    EXPECT_EQ(0u, ywCore::WaitForSingleEvent(work->GetCompletionEvent(), 5000));
    const auto entries = agenttest::SystemLogRecorder::Recorded();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("Shutdown was requested.", entries[0].text);
    EXPECT_EQ(1u, Installs());
    // The failed attempt had started the old agent already.
    EXPECT_EQ(1u, CountOf(ScriptCalls(), "start ruzazerez"));
}

TEST_F(UpgradeWorkTest, AStopRequestedWhileSavingLeavesTheOldAgentRunning) {
    Configure("60");
    // The save's build waits for the file "go", which the test writes once
    // the stop was requested.
    svctest::WriteExecutable(D("bin/dpkg-deb"),
                             "#!/bin/sh\n"
                             "case \"$1 $3\" in\n"
                             "  \"--field Version\") echo 2.0 ;;\n"
                             "  \"--field Package\") cat '" +
                                 D("name") +
                                 "' ;;\n"
                                 "  -Zgzip*) : > '" +
                                 D("building") + "'; while [ ! -e '" + D("go") +
                                 "' ]; do sleep 0.05; done; for last; do :; done; echo saved > "
                                 "\"$last\" ;;\n"
                                 "esac\nexit 0\n",
                             0755);
    ywCore::CommandSchedulerDyn scheduler("UT", 1, 2, 16);
    scheduler.Start();
    auto work =
        std::make_shared<UpgradeWork>(Updater(), &UpgradeWork::Settings_t::Agent, AgentWorks(true));
    scheduler.GetThreadpool().submitwork(work);
    ASSERT_TRUE(zvtest::WaitUntil([&] { return fs::exists(D("building")); }));
    const ywCore::event_handle_t stop = scheduler.GetThreadpool().GetShutdownEvent();
    std::thread shutdown([&scheduler] { scheduler.Shutdown(10000); });
    EXPECT_EQ(0u, ywCore::WaitForSingleEvent(stop, 10000));
    zvtest::WriteFile(D("go"), "");
    shutdown.join();
    EXPECT_EQ(0u, ywCore::WaitForSingleEvent(work->GetCompletionEvent(), 5000));
    // Nothing was stopped or installed during the stop.
    EXPECT_EQ(0u, Installs());
    EXPECT_EQ(0u, CountOf(ScriptCalls(), "stop ruzazerez"));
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
