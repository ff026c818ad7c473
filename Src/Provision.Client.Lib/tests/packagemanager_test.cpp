// The package managers against fake "rpm", "dpkg" and "dpkg-deb" programs
// first on the PATH, each recording its argument vector as one line of
// "<tool> [arg] [arg]...". Nothing real is installed or removed: the tests
// run in a temporary folder that the fakes write into.
#include "Provision.Client.Lib/install/PackageManager.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "log_capture.h"
#include "netsys/ProcessRegistry.h"
#include "os_release.h"
#include "own_process.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace {

using ProvisionClientLib::CheckAgentInstaller;
using ProvisionClientLib::DPKGPackageManager;
using ProvisionClientLib::ISystemPackageManager_ptr_t;
using ProvisionClientLib::LinuxPackageManager;
using ProvisionClientLib::ProvisionTaskExecuter;
using ProvisionClientLib::RPMPackageManager;
using zvtest::AnyLogContains;
using zvtest::LinesContaining;

class PackageManagerTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        const char* path = ::getenv("PATH");
        m_oldPath = path ? path : "";
        ::mkdir(Bin().c_str(), 0755);
        ::setenv("PATH", (Bin() + ":" + m_oldPath).c_str(), 1);
        // The tools run in the current directory: the temporary one.
        m_oldCwd = boost::filesystem::current_path();
        boost::filesystem::current_path(m_dir.path());
    }
    void TearDown() override {
        boost::filesystem::current_path(m_oldCwd);
        ::setenv("PATH", m_oldPath.c_str(), 1);
        ywnetsys::ProcessRegistry::destroy();
        if (ProvisionTaskExecuter::exists()) ProvisionTaskExecuter::destroy();
        FreshLogCaptureTest::TearDown();
    }

    std::string Bin() const { return m_dir.str("bin"); }

    // A fake tool that records its call, notes where its standard output
    // goes, then runs the behaviour (a shell fragment; exit 0 after it).
    void WriteTool(const std::string& name, const std::string& behaviour) const {
        const std::string calls = m_dir.str("calls");
        const std::string script = "#!/bin/sh\n{ printf '%s' '" + name +
                                   "'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; "
                                   "printf '\\n'; } >> '" +
                                   calls + "'\nout=$(readlink /proc/$$/fd/1)\necho \"$out\" > '" +
                                   m_dir.str(name + ".stdout") + "'\n" + behaviour + "\nexit 0\n";
        const std::string file = Bin() + "/" + name;
        zvtest::WriteFile(file, script);
        ::chmod(file.c_str(), 0755);
    }

    // The recorded calls, one per line, in order.
    std::vector<std::string> Calls() const {
        std::vector<std::string> lines;
        const std::string text = zvtest::ReadFile(m_dir.str("calls"));
        if (text.empty()) return lines;
        boost::algorithm::split(lines, text.substr(0, text.size() - 1),
                                [](char c) { return c == '\n'; });
        return lines;
    }

    static void ChooseDistro(const std::string& distro) {
        ProvisionTaskExecuter::instance()->SetAgentDistroInfo({{"pkg_distro", distro}});
    }
    // The chosen distribution, as the agent passes it on.
    static std::string Distro() {
        return ProvisionTaskExecuter::instance()->GetAgentDistro(
            ProvisionClientLib::kDefaultAgentDistro);
    }

    zvtest::TempFolder m_dir{"zvtest-pkg"};
    std::string m_oldPath;
    boost::filesystem::path m_oldCwd;
};

// ---- the choice of the tool

struct DistroCase {
    friend void PrintTo(const DistroCase& c, std::ostream* out) { *out << c.name; }
    const char* name;
    bool hasEntry;
    const char* distro;
    bool dpkgOnPath;
    bool expectDpkg;
    const char* expectLine;  // at info or warning
};

class PackageManagerChoiceTest : public PackageManagerTest,
                                 public ::testing::WithParamInterface<DistroCase> {};

// The choice is made once per process: each case runs in a process of its
// own.
TEST_P(PackageManagerChoiceTest, DistributionChoosesTheTool) {
    if (!installtest::InOwnProcess()) return;
    const DistroCase& c = GetParam();
    // Only the fakes' folder is searched, so a host dpkg cannot interfere.
    ::setenv("PATH", Bin().c_str(), 1);
    if (c.dpkgOnPath) WriteTool("dpkg", "");
    if (c.hasEntry) ChooseDistro(c.distro);

    bool expectDpkg = c.expectDpkg;
    std::string expectLine = c.expectLine;
    if (!c.hasEntry) {
        // Without a "pkg_distro" the distribution is the build's: the build
        // machine's os-release names it.
        const std::string distro = zvtest::BuildMachineDistro();
        expectDpkg = distro == "debian" || distro == "ubuntu" || distro == "raspbian";
        expectLine = "OS [" + distro + "], " + (expectDpkg ? "DPKG" : "RPM") + " Package Manager";
    }

    const ISystemPackageManager_ptr_t first = LinuxPackageManager::GetAgentPackageManager(Distro());
    ASSERT_TRUE(first);
    EXPECT_EQ(dynamic_cast<DPKGPackageManager*>(first.get()) != nullptr, expectDpkg);
    EXPECT_EQ(dynamic_cast<RPMPackageManager*>(first.get()) != nullptr, !expectDpkg);
    EXPECT_EQ(LinesContaining(expectLine).size(), 1u) << expectLine;
    if (!c.dpkgOnPath) {
        EXPECT_FALSE(AnyLogContains("OS ["));
    }

    // Chosen once: a later change of the distribution has no effect.
    ChooseDistro(expectDpkg ? "centos" : "debian");
    EXPECT_EQ(LinuxPackageManager::GetAgentPackageManager(Distro()), first);
    EXPECT_TRUE(Calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Distributions, PackageManagerChoiceTest,
    ::testing::Values(
        DistroCase{"ubuntu", true, "ubuntu", true, true, "OS [ubuntu], DPKG Package Manager"},
        DistroCase{"DeBiAn", true, "DeBiAn", true, true, "OS [DeBiAn], DPKG Package Manager"},
        DistroCase{"RASPBIAN", true, "RASPBIAN", true, true, "OS [RASPBIAN], DPKG Package Manager"},
        DistroCase{"empty", true, "", true, true, "OS [], DPKG Package Manager"},
        DistroCase{"longer", true, "ubuntu-core", true, false,
                   "OS [ubuntu-core], RPM Package Manager"},
        DistroCase{"centos", true, "centos", true, false, "OS [centos], RPM Package Manager"},
        DistroCase{"other", true, "suse", true, false, "OS [suse], RPM Package Manager"},
        // The tool and line of the build's distribution, worked out above.
        DistroCase{"missing", false, "", true, false, ""},
        DistroCase{"nodpkg", true, "debian", false, false,
                   "DPKG Package Manager is not detected in runtime. Switching to RPM."}),
    [](const ::testing::TestParamInfo<DistroCase>& info) { return std::string(info.param.name); });

// ---- the operations

TEST_F(PackageManagerTest, QueryIsTrueOnlyWhenTheToolExitsWithZero) {
    const std::string rcFile = m_dir.str("rc");
    WriteTool("rpm", "exit $(cat '" + rcFile + "')");
    const RPMPackageManager rpm;
    for (const int rc : {0, 1, 3}) {
        zvtest::WriteFile(rcFile, std::to_string(rc));
        EXPECT_EQ(rpm.IsIstalled("zviagent", ""), rc == 0) << rc;
    }
    EXPECT_EQ(Calls(), std::vector<std::string>(3, "rpm [--query] [zviagent]"));
    // The tool's standard output is discarded.
    EXPECT_EQ(zvtest::ReadFile(m_dir.str("rpm.stdout")), "/dev/null\n");
    EXPECT_EQ(LinesContaining("attepting to execute command [rpm --query 'zviagent'  > /dev/null]")
                  .size(),
              3u);
    EXPECT_TRUE(AnyLogContains(
        "executing command [rpm --query 'zviagent'  > /dev/null], status [false]. code [0x3]"));
}

TEST_F(PackageManagerTest, OperationsPassTheirOptionsTargetAndExtraArgument) {
    WriteTool("rpm", "exit 4");
    WriteTool("dpkg", "exit 5");
    const RPMPackageManager rpm;
    const DPKGPackageManager dpkg;
    EXPECT_EQ(rpm.Install("/p/a.rpm", "E"), 4u);
    EXPECT_EQ(dpkg.Install("/p/a.deb", ""), 5u);
    EXPECT_FALSE(dpkg.IsIstalled("zviagent", ""));
    // dpkg upgrades with --install and is not retried.
    EXPECT_EQ(dpkg.Upgrade("/p/a.deb", ""), 5u);
    EXPECT_EQ(Calls(), (std::vector<std::string>{
                           "rpm [--install] [/p/a.rpm] [E]",
                           "dpkg [--install] [/p/a.deb]",
                           "dpkg [--status] [zviagent]",
                           "dpkg [--install] [/p/a.deb]",
                       }));
    EXPECT_TRUE(
        AnyLogContains("attepting to execute command [rpm --install '/p/a.rpm' E  > "
                       "/dev/null]"));
    EXPECT_FALSE(AnyLogContains("upgrade failed"));
}

TEST_F(PackageManagerTest, FailedRpmUpgradeIsRetriedOnceAsForcedInstall) {
    struct Case {
        int upgradeRc;
        int installRc;
        DWORD expected;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases{
        {0, 9, 0u, {"rpm [--upgrade] [/p/a.rpm]"}},
        {1, 7, 7u, {"rpm [--upgrade] [/p/a.rpm]", "rpm [--install] [/p/a.rpm] [--force]"}},
        {1, 0, 0u, {"rpm [--upgrade] [/p/a.rpm]", "rpm [--install] [/p/a.rpm] [--force]"}},
    };
    const RPMPackageManager rpm;
    for (const Case& c : cases) {
        ::unlink(m_dir.str("calls").c_str());
        zvtest::ClearLog();
        WriteTool("rpm", "[ \"$1\" = --upgrade ] && exit " + std::to_string(c.upgradeRc) +
                             "\nexit " + std::to_string(c.installRc));
        // The caller's extra argument is not passed to the retry.
        EXPECT_EQ(rpm.Upgrade("/p/a.rpm", ""), c.expected) << c.upgradeRc << c.installRc;
        EXPECT_EQ(Calls(), c.calls);
        EXPECT_EQ(LinesContaining("upgrade failed. Trying force install.").size(),
                  c.upgradeRc == 0 ? 0u : 1u);
    }
}

TEST_F(PackageManagerTest, UninstallIsDetachedAndReturnsAtOnce) {
    const std::string release = m_dir.str("release");
    // Waits until the test lets it go, then fails: the answer was given long
    // before.
    WriteTool("dpkg", "while [ ! -f '" + release +
                          "' ]; do sleep 0.05; done\n"
                          "echo done >> '" +
                          m_dir.str("ended") + "'\nexit 1");
    const DPKGPackageManager dpkg;
    EXPECT_EQ(dpkg.Uninstall("zviagent", ""), 0u);
    ASSERT_TRUE(zvtest::WaitUntil([&] { return Calls().size() == 1; }));
    EXPECT_EQ(Calls()[0], "dpkg [--purge] [zviagent]");
    EXPECT_TRUE(zvtest::ReadFile(m_dir.str("ended")).empty());
    zvtest::WriteFile(release, "");
    EXPECT_TRUE(zvtest::WaitUntil([&] { return !zvtest::ReadFile(m_dir.str("ended")).empty(); }));
    EXPECT_TRUE(
        AnyLogContains("executing command [dpkg --purge 'zviagent'  > /dev/null], status "
                       "[true]. code [0x0]"));
}

TEST_F(PackageManagerTest, ToolThatOverrunsTheTimeOutIsKilledWith110) {
    const std::string pidFile = m_dir.str("pid");
    WriteTool("rpm", "echo $$ > '" + pidFile + "'\nexec sleep 30");
    RPMPackageManager rpm;
    EXPECT_EQ(rpm.GetOperationTimeout_ms(), 600000);
    rpm.SetOperationTimeout_ms(200);
    EXPECT_TRUE(AnyLogContains("operation_timeout_ms [200]"));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rpm.Install("/p/a.rpm", ""), 110u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    const int pid = std::stoi(zvtest::ReadFile(pidFile));
    EXPECT_TRUE(zvtest::WaitUntil([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
}

// ---- the package check before an install

class InstallerCheckTest : public PackageManagerTest {
protected:
    void SetUp() override {
        PackageManagerTest::SetUp();
        WriteTool("dpkg", "");
        WriteTool("rpm", "[ \"$1\" = -qp ] && cat '" + m_dir.str("name") + "'");
        WriteTool("dpkg-deb", "cat '" + m_dir.str("name") + "'\nexit $(cat '" + m_dir.str("rc") +
                                  "' 2>/dev/null || echo 0)");
        zvtest::WriteFile(m_dir.str("name"), "zviagent\n");
    }

    // A package file under D/<folder>, with trusted modes unless changed.
    std::string Package(const std::string& folder, const std::string& name) const {
        const std::string dir = m_dir.str(folder);
        boost::filesystem::create_directories(dir);
        ::chmod(dir.c_str(), 0755);
        const std::string file = dir + "/" + name;
        zvtest::WriteFile(file, "package");
        ::chmod(file.c_str(), 0644);
        return file;
    }
};

TEST_F(InstallerCheckTest, AcceptedPackageReachesTheToolAsOneArgument) {
    // The check asks the process's package manager, chosen once.
    if (!installtest::InOwnProcess()) return;
    ChooseDistro("debian");
    const std::string file = Package("dir with blank", "$(touch x).deb");
    utf_string error;
    EXPECT_EQ(CheckAgentInstaller(file, Distro(), error), 0u);
    EXPECT_EQ(error, "");
    EXPECT_EQ(LinuxPackageManager::GetAgentPackageManager(Distro())->Install(file, ""), 0u);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"dpkg-deb [--field] [" + file + "] [Package]",
                                                 "dpkg [--install] [" + file + "]"}));
    EXPECT_FALSE(boost::filesystem::exists(m_dir.str("x")));
    EXPECT_FALSE(boost::filesystem::exists(m_dir.str("dir with blank/x")));
}

TEST_F(InstallerCheckTest, RpmReadsTheNameFromThePackageFile) {
    // The check asks the process's package manager, chosen once.
    if (!installtest::InOwnProcess()) return;
    ChooseDistro("centos");
    const std::string file = Package("pkg", "agent-1.2.rpm");
    utf_string error;
    EXPECT_EQ(CheckAgentInstaller(file, Distro(), error), 0u) << error;
    EXPECT_EQ(Calls(),
              (std::vector<std::string>{"rpm [-qp] [--queryformat] [%{NAME}] [" + file + "]"}));
    zvtest::WriteFile(m_dir.str("name"), "other");
    EXPECT_EQ(CheckAgentInstaller(file, Distro(), error), ProvisionClientLib::kInstallerRefused);
    EXPECT_EQ(error, "installer [" + file + "] refused: package name [other] is not [zviagent]");
}

TEST_F(InstallerCheckTest, RefusedPackagesRunNoInstallTool) {
    // The check asks the process's package manager, chosen once.
    if (!installtest::InOwnProcess()) return;
    ChooseDistro("debian");
    struct Case {
        const char* what;
        std::function<std::string()> prepare;  // the path to check
        std::string reason;                    // the start of the reason
        bool nameAsked;
    };
    const std::vector<Case> cases{
        {"link",
         [&] {
             const std::string target = Package("real", "a.deb");
             const std::string link = m_dir.str("real/link.deb");
             EXPECT_EQ(::symlink(target.c_str(), link.c_str()), 0);
             return link;
         },
         "it is a symbolic link", false},
        {"writable by others",
         [&] {
             const std::string file = Package("open", "a.deb");
             ::chmod(file.c_str(), 0666);
             return file;
         },
         "untrusted file, owner [" + std::to_string(::geteuid()) + "], mode [666]", false},
        {"folder writable by others",
         [&] {
             const std::string file = Package("shared", "a.deb");
             ::chmod(m_dir.str("shared").c_str(), 0777);
             return file;
         },
         "untrusted folder [" + m_dir.str("shared") + "], owner [" + std::to_string(::geteuid()) +
             "], mode [777]",
         false},
        {"folder",
         [&] {
             Package("d", "a.deb");
             return m_dir.str("d");
         },
         "it is not a regular file", false},
        {"missing", [&] { return m_dir.str("none.deb"); }, "cannot be examined, errno [2]", false},
        {"other package",
         [&] {
             zvtest::WriteFile(m_dir.str("name"), "other\n");
             return Package("o", "a.deb");
         },
         "package name [other] is not [zviagent]", true},
        {"unreadable package",
         [&] {
             zvtest::WriteFile(m_dir.str("rc"), "2");
             return Package("u", "a.deb");
         },
         "package name cannot be read, code [0x2]", true},
    };
    for (const Case& c : cases) {
        ::unlink(m_dir.str("calls").c_str());
        const std::string path = c.prepare();
        utf_string error;
        EXPECT_EQ(CheckAgentInstaller(path, Distro(), error), ProvisionClientLib::kInstallerRefused)
            << c.what;
        EXPECT_EQ(error, "installer [" + path + "] refused: " + c.reason) << c.what;
        EXPECT_TRUE(AnyLogContains(error)) << c.what;
        const std::vector<std::string> asked{"dpkg-deb [--field] [" + path + "] [Package]"};
        EXPECT_EQ(Calls(), c.nameAsked ? asked : std::vector<std::string>{}) << c.what;
    }
}

}  // namespace
