// Removals and installs of the install work reached through links and odd
// path texts: a fake service-control script in a temporary agent folder D
// ("zviagent_path" = D/zviagent) and a fake "rpm" first on the PATH record
// what they are asked; every folder that could be hit lies in D.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <string>
#include <vector>

#include "Provision.Client.Lib/install/InstallWork.h"
#include "Provision.Client.Lib/install/LinuxServiceManager.h"
#include "Provision.Client.Lib/install/PackageManager.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "installwork_fixture.h"
#include "log_capture.h"
#include "netsys/ProcessCreation.h"
#include "netsys/ProcessRegistry.h"

namespace {

namespace fs = boost::filesystem;
using installtest::Calls;
using ProvisionClientLib::InstallWork;
using ProvisionClientLib::LinuxServiceManager;
using ProvisionClientLib::ProvisionTaskExecuter;
using svctest::Lines;
using svctest::WriteExecutable;
using zvtest::AnyLogContains;

class InstallWorkReviewTest : public installtest::InstallWorkFixture {
protected:
    void SetUp() override {
        InstallWorkFixture::SetUp();
        m_oldCwd = fs::current_path();
    }
    void TearDown() override {
        fs::current_path(m_oldCwd);
        InstallWorkFixture::TearDown();
    }

    // A folder with a read-only file and a read-only subfolder, to see that
    // nothing in it was opened up or removed.
    void MakeVictim(const std::string& folder) const {
        fs::create_directories(folder + "/sub");
        zvtest::WriteFile(folder + "/sub/file", "keep");
        ::chmod((folder + "/sub/file").c_str(), 0400);
        ::chmod((folder + "/sub").c_str(), 0500);
    }
    void ExpectVictimIntact(const std::string& folder) const {
        EXPECT_EQ(zvtest::ReadFile(folder + "/sub/file"), "keep");
        struct stat info {};
        ASSERT_EQ(::stat((folder + "/sub/file").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0400u);
        ASSERT_EQ(::stat((folder + "/sub").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0500u);
    }

    fs::path m_oldCwd;
};

// The checked text and what is removed must be the same folder: a trailing
// separator or "." after a link, or ".." after one, makes the system walk
// into the link's target while the text names the link's own folder.
TEST_F(InstallWorkReviewTest, InstallPathThroughALinkNeverReachesTheLinkedFolder) {
    ExitWith("status", 4);  // no agent service to stop
    const std::string victim = D("victim-folder");
    struct Row {
        std::string installPath;
        std::string gone;  // what the text names, removed
    };
    const Row rows[] = {
        {D("opt/link/"), D("opt/link")},
        {D("opt/link/."), D("opt/link")},
        {D("opt/link/inner/.."), D("opt/link")},
        {D("opt/deep/.."), D("opt")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.installPath);
        fs::remove_all(victim);
        MakeVictim(victim);
        fs::create_directories(victim + "/inner");
        fs::create_directories(D("opt"));
        fs::create_symlink(victim, D("opt/link"));
        fs::create_symlink(victim + "/inner", D("opt/deep"));

        EXPECT_EQ(InstallWork::DeleteAgentInstallDirectory(row.installPath), 0);
        ExpectVictimIntact(victim);
        EXPECT_TRUE(fs::exists(victim + "/inner"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(row.gone)));
        fs::remove_all(D("opt"));
    }
}

// The executable's path is absolute; cutting it at a double quote in a
// folder name leaves a relative path, which names a folder below the
// current one, not the service's.
TEST_F(InstallWorkReviewTest, ExistingServiceNeverRemovesARelativeFolder) {
    const std::string program = D("q\"w/.update.service/zviagent");
    fs::create_directories(D("w/.update.service"));
    zvtest::WriteFile(D("w/.update.service/keep"), "x");
    fs::current_path(m_dir.path());
    ExitWith("status", 0);
    RunServiceProcess(program);

    EXPECT_EQ(InstallWork::HandleExistingService(m_service.name()), program);
    EXPECT_TRUE(fs::exists(D("w/.update.service/keep")));
    EXPECT_TRUE(AnyLogContains("refusing to remove [w/.update.service]"));
}

// The check and the tool open the file by its path: a folder that is a link
// can be pointed elsewhere in between, so it is refused like a linked file.
TEST_F(InstallWorkReviewTest, InstallerInALinkedFolderIsRefusedBeforeAnyTool) {
    // "-qp" answers "zviagent" and then points the link at the other folder;
    // every other run records the content of the file it was given.
    WriteExecutable(D("bin/rpm"),
                    "#!/bin/sh\nd='" + D() +
                        "'\nif [ \"$1\" = -qp ]; then echo \"$*\" >> \"$d/tools\"; "
                        "ln -sfn \"$d/evil\" \"$d/pkgs\"; echo zviagent; exit 0; fi\n"
                        "for a in \"$@\"; do [ -f \"$a\" ] && cat \"$a\" >> \"$d/tools\"; done\n"
                        "echo \"$1\" >> \"$d/tools\"; exit 0\n",
                    0755);
    ProvisionTaskExecuter::instance()->SetAgentDistroInfo({{"pkg_distro", "centos"}});
    for (const char* folder : {"good", "evil"}) {
        fs::create_directories(D(folder));
        ::chmod(D(folder).c_str(), 0755);
        zvtest::WriteFile(D(folder) + "/agent.rpm", std::string(folder) + "\n");
        ::chmod((D(folder) + "/agent.rpm").c_str(), 0644);
    }
    fs::create_symlink(D("good"), D("pkgs"));
    const std::string file = D("pkgs/agent.rpm");

    EXPECT_EQ(InstallWork::InstallAgentPackage(file, Distro()),
              ProvisionClientLib::kInstallerRefused);
    EXPECT_TRUE(AnyLogContains("installer [" + file + "] refused: "));
    EXPECT_FALSE(fs::exists(D("tools")));

    // The same file in its real folder is taken.
    fs::remove(D("pkgs"));
    EXPECT_EQ(InstallWork::InstallAgentPackage(D("good/agent.rpm"), Distro()), 0u);
    const Calls calls = Lines(D("tools"));
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "--upgrade");
    EXPECT_EQ(calls[calls.size() - 2], "good");
}

// A service's process that ended but was not yet reaped still has its /proc
// entry, whose "exe" link can no longer be read: like one already gone, it
// has no path to report, and the stop still runs.
TEST_F(InstallWorkReviewTest, StopRunsWhenTheServiceProcessEndedInBetween) {
    ExitWith("status", 0);
    // The shell's background child is never waited for once the shell
    // became "sleep": it stays a zombie while the helper runs.
    const std::string pidFile = m_service.TmpPid();
    auto helper = ywnetsys::Create_Process(
        "/bin/sh",
        std::vector<std::string>{"-c", "sleep 0 & echo $! > '" + pidFile + "'; exec sleep 30"},
        nullptr, nullptr, false);
    ASSERT_TRUE(helper);
    m_helpers.push_back(helper);
    std::string pid;
    ASSERT_TRUE(zvtest::WaitUntil([&] {
        pid = zvtest::ReadFile(pidFile);
        if (pid.empty() || pid.back() != '\n') return false;
        pid.pop_back();
        const std::string stat = zvtest::ReadFile("/proc/" + pid + "/stat");
        return stat.find(") Z ") != std::string::npos;
    }));

    utf_string svcPath = "keep";
    ExitWith("stop", 0);
    EXPECT_EQ(InstallWork::HandleStopService(m_service.name(), &svcPath, false), 0);
    EXPECT_EQ(svcPath, "keep");
    EXPECT_EQ(Lines(D("calls")).back(), "stop " + m_service.name());
    EXPECT_TRUE(AnyLogContains("wrong path [/proc/" + pid + "/exe]"));
}

}  // namespace
