// The install work's service and package operations over a fake
// service-control script in a temporary agent folder D ("zviagent_path" =
// D/zviagent) and a fake "rpm" first on the PATH. Both record their argument
// vectors; nothing real is installed, started or stopped, and everything
// removed lies in D.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <functional>
#include <string>
#include <vector>

#include "Provision.Client.Lib/install/InstallWork.h"
#include "Provision.Client.Lib/install/PackageManager.h"
#include "core/host/directories.h"
#include "installwork_fixture.h"
#include "log_capture.h"
#include "own_process.h"

namespace {

namespace fs = boost::filesystem;
using installtest::Calls;
using ProvisionClientLib::InstallWork;
using zvtest::AnyLogContains;

class InstallWorkServicesTest : public installtest::InstallWorkFixture {};

TEST_F(InstallWorkServicesTest, StopReadsTheExecutableOfARunningServiceBeforeTheStop) {
    const std::string& name = m_service.name();
    // Stopped: nothing is stopped and the caller's text stays.
    ExitWith("status", 3);
    utf_string svcPath = "keep";
    EXPECT_EQ(InstallWork::HandleStopService(name, &svcPath, false), 0);
    EXPECT_EQ(svcPath, "keep");
    EXPECT_EQ(ScriptCalls(), (Calls{"status " + name}));

    // Running: the fake "stop" kills the process, so its path can only have
    // been read before.
    ForgetCalls();
    ExitWith("status", 0);
    RunServiceProcess(D("svc/zviagent"));
    EXPECT_EQ(InstallWork::HandleStopService(name, &svcPath, false), 0);
    EXPECT_EQ(svcPath, D("svc/zviagent"));
    EXPECT_EQ(ScriptCalls(), (Calls{"status " + name, "status " + name, "stop " + name}));
}

TEST_F(InstallWorkServicesTest, StartGivesTheScriptStatusAndThePathOnlyAfterSuccess) {
    struct Row {
        int startStatus;
        Calls calls;
        utf_string path;  // what the caller's "keep" became
    };
    const std::string& name = m_service.name();
    ExitWith("status", 4);  // no process to find after a start
    for (const Row& row :
         {Row{7, {"start " + name}, "keep"}, Row{0, {"start " + name, "status " + name}, ""}}) {
        SCOPED_TRACE(row.startStatus);
        ForgetCalls();
        ExitWith("start", row.startStatus);
        utf_string svcPath = "keep";
        EXPECT_EQ(InstallWork::HandleStartService(name, &svcPath), row.startStatus);
        EXPECT_EQ(svcPath, row.path);
        EXPECT_EQ(ScriptCalls(), row.calls);
    }
}

TEST_F(InstallWorkServicesTest, DeleteServiceGivesTheScriptResult) {
    ExitWith("stopanddisable", 9);
    EXPECT_EQ(InstallWork::HandleDeleteService("ruzazerez.update", nullptr, true), 9);
    EXPECT_EQ(ScriptCalls(), (Calls{"stopanddisable ruzazerez.update"}));
    EXPECT_TRUE(AnyLogContains("service stopped and disabled [false]"));

    // Not stopping first runs the script detached: started is all it says,
    // although the script fails later.
    zvtest::WriteFile(D("hold.stopanddisable"), "");
    EXPECT_EQ(InstallWork::HandleDeleteService("ruzazerez.update", nullptr, false), 0);
    ASSERT_TRUE(zvtest::WaitUntil([&] { return fs::exists(D("running.stopanddisable")); }));
    EXPECT_FALSE(fs::exists(D("done.stopanddisable")));
    zvtest::WriteFile(D("release"), "");
    EXPECT_TRUE(zvtest::WaitUntil([&] { return fs::exists(D("done.stopanddisable")); }));
}

TEST_F(InstallWorkServicesTest, ScriptThatCannotBeTrustedEndsInTheGuardsCode) {
    ::chmod(D("zviagentaid.sh").c_str(), 0775);
    utf_string svcPath = "keep";
    EXPECT_EQ(InstallWork::StartAgentService(&svcPath), 13);
    EXPECT_TRUE(AnyLogContains("failed to open service [ruzazerez], error code [0xd] - "));
    EXPECT_EQ(InstallWork::StopAgentService(&svcPath), 13);
    EXPECT_EQ(InstallWork::HandleDeleteService("ruzazerez", nullptr, true), 13);
    EXPECT_TRUE(AnyLogContains("failed to disable service [ruzazerez], error code [0xd] - "));
    EXPECT_FALSE(InstallWork::IsServiceInstalled("ruzazerez"));
    EXPECT_EQ(svcPath, "keep");
    EXPECT_FALSE(fs::exists(D("calls")));
}

TEST_F(InstallWorkServicesTest, ExistingServiceLosesOnlyItsStoppedUpdateServiceFolder) {
    struct Row {
        const char* what;
        std::string program;  // "" for a service that is not running
        int stopStatus;
        std::string removed;  // the folder that goes, or ""
        std::string warning;
    };
    const std::string updateFolder = D("with blank/.update.service");
    const Row rows[] = {
        {"running update service", updateFolder + "/zviagent", 0, updateFolder, ""},
        {"stopped", "", 0, "", ""},
        {"stop failed", updateFolder + "/zviagent", 1, "",
         "service [" + m_service.name() + "] did not stop"},
        {"not an update-service folder", D("opt/zviagent"), 0, "",
         "refusing to remove [" + D("opt") + "], not an update-service directory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        zvtest::ClearLog();
        fs::create_directories(updateFolder + "/sub");
        zvtest::WriteFile(updateFolder + "/sub/zviagent.cfg", "x");
        fs::create_directories(D("opt"));
        ExitWith("status", row.program.empty() ? 3 : 0);
        ExitWith("stop", row.stopStatus);
        if (!row.program.empty()) RunServiceProcess(row.program);

        EXPECT_EQ(InstallWork::HandleExistingService(m_service.name()), row.program);
        EXPECT_EQ(fs::exists(updateFolder), row.removed != updateFolder);
        EXPECT_TRUE(fs::exists(D("with blank")));
        EXPECT_TRUE(fs::exists(D("opt")));
        if (!row.warning.empty()) {
            const auto lines = zvtest::LinesContaining(row.warning);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, ywCore::logger::warning);
        }
        fs::remove(D("victim"));
    }
}

TEST_F(InstallWorkServicesTest, InstallUpgradesAnInstalledAgentAndInstallsOtherwise) {
    WriteRpm();
    fs::create_directories(D("pkg"));
    ::chmod(D("pkg").c_str(), 0755);
    const std::string file = D("pkg/agent-1.2.rpm");
    zvtest::WriteFile(file, "package");
    ::chmod(file.c_str(), 0644);
    const std::string nameQuery = "rpm [-qp] [--queryformat] [%{NAME}] [" + file + "]";
    struct Row {
        int queryRc, upgradeRc, installRc;
        DWORD expected;
        Calls calls;
    };
    const Row rows[] = {
        {0, 0, 5, 0u, {nameQuery, "rpm [--query] [zviagent]", "rpm [--upgrade] [" + file + "]"}},
        {0,
         1,
         4,
         4u,
         {nameQuery, "rpm [--query] [zviagent]", "rpm [--upgrade] [" + file + "]",
          "rpm [--install] [" + file + "] [--force]"}},
        {1, 0, 6, 6u, {nameQuery, "rpm [--query] [zviagent]", "rpm [--install] [" + file + "]"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.queryRc << row.upgradeRc << row.installRc);
        fs::remove(D("tools"));
        zvtest::WriteFile(D("rc.--query"), std::to_string(row.queryRc));
        zvtest::WriteFile(D("rc.--upgrade"), std::to_string(row.upgradeRc));
        zvtest::WriteFile(D("rc.--install"), std::to_string(row.installRc));
        EXPECT_EQ(InstallWork::InstallAgentPackage(file, Distro()), row.expected);
        EXPECT_EQ(ToolCalls(), row.calls);
    }
}

TEST_F(InstallWorkServicesTest, RefusedInstallerRunsNoInstallTool) {
    WriteRpm();
    fs::create_directories(D("pkg"));
    ::chmod(D("pkg").c_str(), 0755);
    const std::string file = D("pkg/agent.rpm");
    zvtest::WriteFile(file, "package");
    ::chmod(file.c_str(), 0644);
    const std::string link = D("pkg/link.rpm");
    fs::create_symlink(file, link);

    EXPECT_EQ(InstallWork::InstallAgentPackage(link, Distro()),
              ProvisionClientLib::kInstallerRefused);
    EXPECT_TRUE(AnyLogContains("installer [" + link + "] refused: "));
    EXPECT_FALSE(fs::exists(D("tools")));

    zvtest::WriteFile(D("name"), "other\n");
    EXPECT_EQ(InstallWork::InstallAgentPackage(file, Distro()),
              ProvisionClientLib::kInstallerRefused);
    EXPECT_EQ(ToolCalls(), (Calls{"rpm [-qp] [--queryformat] [%{NAME}] [" + file + "]"}));
}

TEST_F(InstallWorkServicesTest, UninstallStartsThePackageToolDetached) {
    WriteRpm();
    EXPECT_EQ(InstallWork::UninstallAgentPackage(Distro()), 0u);
    EXPECT_TRUE(zvtest::WaitUntil([&] { return ToolCalls().size() == 1; }));
    EXPECT_EQ(ToolCalls(), (Calls{"rpm [--erase] [zviagent]"}));
}

TEST_F(InstallWorkServicesTest, InstallDirectoryGoesWithReadOnlyContent) {
    const std::string install = D("opt/agent");
    fs::create_directories(install + "/lib");
    zvtest::WriteFile(install + "/lib/fips.so", "x");
    ::chmod((install + "/lib/fips.so").c_str(), 0400);
    ::chmod((install + "/lib").c_str(), 0500);
    ExitWith("status", 3);  // installed, stopped: no path to learn

    EXPECT_EQ(InstallWork::DeleteAgentInstallDirectory(install), 0);
    EXPECT_FALSE(fs::exists(install));
    EXPECT_TRUE(fs::exists(D("opt")));
    EXPECT_EQ(ScriptCalls(), (Calls{"status ruzazerez", "status ruzazerez"}));
    const auto missing = zvtest::LinesContaining("service [ruzazerez] was not found.");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].level, ywCore::logger::error);
    EXPECT_TRUE(AnyLogContains("succeeded"));
}

TEST_F(InstallWorkServicesTest, InstallDirectoryThatIsEmptyOrRelativeIsRefused) {
    // A relative path would be taken from the current folder: D, whose
    // content must stay.
    const fs::path oldCwd = fs::current_path();
    fs::current_path(m_dir.path());
    fs::create_directories(D("opt/agent"));
    for (const std::string& path : {std::string(""), std::string("opt/agent"), std::string(".")}) {
        SCOPED_TRACE(path);
        zvtest::ClearLog();
        EXPECT_EQ(InstallWork::DeleteAgentInstallDirectory(path), 22);
        EXPECT_TRUE(AnyLogContains("refusing to delete install directory [" + path + "]"));
        EXPECT_TRUE(fs::exists(D("opt/agent")));
    }
    fs::current_path(oldCwd);
    EXPECT_FALSE(fs::exists(D("calls")));
}

// The root is tried in a child confined to a fresh folder by chroot, so
// that even a removal that went ahead could only empty that folder.
TEST_F(InstallWorkServicesTest, InstallDirectoryAtTheRootIsRefused) {
    const std::string jail = D("jail");
    fs::create_directories(jail + "/keep");
    zvtest::WriteFile(jail + "/keep/file", "x");
    for (const char* root : {"/", "//", "/..", "/../."}) {
        SCOPED_TRACE(root);
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            ::alarm(20);
            if (::chroot(jail.c_str()) != 0 || ::chdir("/") != 0) ::_exit(100);
            ::_exit(static_cast<int>(InstallWork::DeleteAgentInstallDirectory(root)));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "chroot is not permitted here";
        EXPECT_EQ(WEXITSTATUS(status), 22);
        EXPECT_EQ(zvtest::ReadFile(jail + "/keep/file"), "x");
    }
}

TEST_F(InstallWorkServicesTest, UpdateDirectoryGoesAfterItsServiceStopped) {
    ASSERT_EQ(InstallWork::GetUpdateServiceDirectory(), D(".update.service"));
    fs::create_directories(D(".update.service/appdata"));
    zvtest::WriteFile(D(".update.service/zviagent"), "x");
    zvtest::WriteFile(D("zviagent"), "x");
    ExitWith("status", 4);  // no update service

    EXPECT_EQ(InstallWork::DeleteAgentUpdateDirectory(), 0);
    EXPECT_FALSE(fs::exists(D(".update.service")));
    EXPECT_TRUE(fs::exists(D("zviagent")));
    EXPECT_EQ(ScriptCalls(), (Calls{"status ruzazerez.update"}));
    EXPECT_FALSE(AnyLogContains("was not found."));
}

TEST_F(InstallWorkServicesTest, AppDataDirectoryGoesWithReadOnlyContent) {
    // The folder is read from the environment once per process.
    if (!installtest::InOwnProcess()) return;
    const std::string appData = D("appdata");
    ::setenv("zviagent_appdata", appData.c_str(), 1);
    ASSERT_EQ(zv::directories::GetAppDataDirectory(), appData);
    fs::create_directories(appData + "/store");
    zvtest::WriteFile(appData + "/store/db", "x");
    ::chmod((appData + "/store").c_str(), 0500);

    EXPECT_EQ(InstallWork::DeleteAgentAppDataDirectory(), 0);
    ::unsetenv("zviagent_appdata");
    EXPECT_FALSE(fs::exists(appData));
    EXPECT_TRUE(fs::exists(D("zviagentaid.sh")));
}

}  // namespace
