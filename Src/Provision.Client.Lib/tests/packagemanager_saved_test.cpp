// A package saved from dpkg's records of its installed version and its files
// on the disk, with the real dpkg in a scratch root (DPKG_ROOT): installed
// over a later version, it puts that version back as it was, the operator's
// configuration file included.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "Provision.Client.Lib/install/PackageManager.h"
#include "environment_scope.h"
#include "log_capture.h"
#include "netsys/ProcessCreation.h"
#include "netsys/ProcessRegistry.h"
#include "temp_folder.h"

namespace {

namespace fs = boost::filesystem;
using ProvisionClientLib::DPKGPackageManager;

// The process registry reaps every child, so the shell runs through it.
int RunShell(const std::string& command) {
    return static_cast<int>(ywnetsys::ExecuteProcess(
        "/bin/sh", std::vector<std::string>{"-c", command}, 60000, nullptr, true));
}

std::string Output(const std::string& command) {
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return text;
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
        text.append(buffer, n);
    }
    ::pclose(pipe);
    return text;
}

class SavedPackageTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "installs into a scratch root, which needs root";
        for (const char* dir : {"root/var/lib/dpkg/info", "root/var/lib/dpkg/updates", "saved"}) {
            fs::create_directories(m_dir.str(dir));
        }
        zvtest::WriteFile(m_dir.str("root/var/lib/dpkg/status"), "");
        zvtest::WriteFile(m_dir.str("root/var/lib/dpkg/available"), "");
        // A merged /usr: the package's /lib is a link on the disk.
        fs::create_directories(m_dir.str("root/usr/lib"));
        fs::create_symlink("usr/lib", m_dir.str("root/lib"));
    }
    void TearDown() override {
        ywnetsys::ProcessRegistry::destroy();
        FreshLogCaptureTest::TearDown();
    }
    std::string Root(const std::string& path = "") const { return m_dir.str("root") + path; }

    // Builds and installs version `version` of "zvtestpkg": a program whose
    // text is `program`, a data file (left out with `withData` false), a
    // link and a configuration file.
    void Install(const std::string& version, const std::string& program, bool withData) {
        const std::string stage = m_dir.str("stage-" + version);
        fs::create_directories(stage + "/DEBIAN");
        fs::create_directories(stage + "/opt/zvt");
        fs::create_directories(stage + "/etc");
        zvtest::WriteFile(stage + "/DEBIAN/control",
                          "Package: zvtestpkg\nVersion: " + version +
                              "\nArchitecture: all\nMaintainer: Test <test@example.invalid>\n"
                              "Description: a test package\n a second line of its text\n");
        zvtest::WriteFile(stage + "/DEBIAN/conffiles", "/etc/zvtest.conf\n");
        zvtest::WriteFile(stage + "/opt/zvt/prog", program);
        ::chmod((stage + "/opt/zvt/prog").c_str(), 0755);
        if (withData) zvtest::WriteFile(stage + "/opt/zvt/data", "data " + version);
        fs::create_symlink("prog", stage + "/opt/zvt/link");
        fs::create_directories(stage + "/lib/zvt");
        zvtest::WriteFile(stage + "/lib/zvt/unit", "unit " + version);
        zvtest::WriteFile(stage + "/etc/zvtest.conf", "setting=" + version + "\n");
        const std::string deb = stage + ".deb";
        ASSERT_EQ(0, RunShell(("dpkg-deb --root-owner-group -Zgzip --build '" + stage + "' '" +
                               deb + "' >/dev/null")));
        InstallFile(deb);
    }
    void InstallFile(const std::string& deb) {
        ASSERT_EQ(0, RunShell(("DPKG_FORCE=confold,confdef,downgrade dpkg --root='" + Root() +
                               "' --force-depends --force-bad-path -i '" + deb +
                               "' >/dev/null 2>&1 </dev/null")))
            << Output("dpkg --root='" + Root() + "' --force-bad-path -i '" + deb + "' 2>&1");
    }

    zvtest::TempFolder m_dir{"zvtest-saved"};
    installtest::EnvironmentScope m_root{"DPKG_ROOT", m_dir.str("root")};
};

TEST_F(SavedPackageTest, TheSavedPackagePutsTheInstalledVersionBackOverALaterOne) {
    ASSERT_NO_FATAL_FAILURE(Install("1.2-3", "program one", true));
    zvtest::WriteFile(Root("/etc/zvtest.conf"), "setting=the operator's\n");
    const DPKGPackageManager dpkg;
    EXPECT_EQ("1.2-3", dpkg.InstalledVersion("zvtestpkg"));

    std::string error;
    // The updater's umask closes what it makes to others.
    const mode_t umask = ::umask(027);
    const std::string saved = dpkg.SaveInstalledPackage("zvtestpkg", m_dir.str("saved"), error);
    ::umask(umask);
    ASSERT_EQ(m_dir.str("saved") + "/zvtestpkg_1.2-3_all.deb", saved) << error;
    EXPECT_EQ("1.2-3", dpkg.PackageFileVersion(saved));
    // The package's fields, not those of its installed state.
    const std::string fields = Output("dpkg-deb --field '" + saved + "'");
    EXPECT_NE(std::string::npos, fields.find("Description: a test package\n a second line"));
    EXPECT_EQ(std::string::npos, fields.find("Status:"));
    EXPECT_EQ(std::string::npos, fields.find("Conffiles:"));
    EXPECT_FALSE(fs::exists(m_dir.str("saved/.stage-zvtestpkg")));
    EXPECT_FALSE(fs::exists(saved + ".part"));

    // A later version that changed the program and dropped a file.
    ASSERT_NO_FATAL_FAILURE(Install("2.0-1", "program two", false));
    EXPECT_EQ("2.0-1", dpkg.InstalledVersion("zvtestpkg"));
    ASSERT_NO_FATAL_FAILURE(InstallFile(saved));

    EXPECT_EQ("1.2-3", dpkg.InstalledVersion("zvtestpkg"));
    EXPECT_EQ("program one", zvtest::ReadFile(Root("/opt/zvt/prog")));
    EXPECT_EQ("data 1.2-3", zvtest::ReadFile(Root("/opt/zvt/data")));
    EXPECT_EQ("prog", fs::read_symlink(Root("/opt/zvt/link")).string());
    EXPECT_EQ("unit 1.2-3", zvtest::ReadFile(Root("/usr/lib/zvt/unit")));
    EXPECT_EQ("usr/lib", fs::read_symlink(Root("/lib")).string());
    EXPECT_EQ("setting=the operator's\n", zvtest::ReadFile(Root("/etc/zvtest.conf")));
    struct stat info {};
    ASSERT_EQ(0, ::stat(Root("/opt/zvt/prog").c_str(), &info));
    EXPECT_EQ(0755u, info.st_mode & 07777);
    EXPECT_EQ(0u, info.st_uid);
}

TEST_F(SavedPackageTest, OnlyAnInstalledAndConfiguredPackageIsSaved) {
    const DPKGPackageManager dpkg;
    std::string error;
    EXPECT_EQ("", dpkg.SaveInstalledPackage("zvtestpkg", m_dir.str("saved"), error));
    EXPECT_NE(std::string::npos, error.find("zvtestpkg")) << error;
    EXPECT_EQ("", dpkg.InstalledVersion("zvtestpkg"));
    // Unpacked but not configured: a half-done install is nothing to go
    // back to.
    ASSERT_NO_FATAL_FAILURE(Install("1.2-3", "program one", true));
    ASSERT_EQ(0,
              RunShell(("dpkg --root='" + Root() + "' --force-bad-path --force-depends --unpack '" +
                        m_dir.str("stage-1.2-3.deb") + "' >/dev/null 2>&1")));
    error.clear();
    EXPECT_EQ("", dpkg.SaveInstalledPackage("zvtestpkg", m_dir.str("saved"), error));
    EXPECT_NE(std::string::npos, error.find("not installed and configured")) << error;
    EXPECT_EQ("", dpkg.InstalledVersion("zvtestpkg"));
}

// Where the system's /lib is a link to usr/lib (a merged /usr), dpkg lists a
// package's files below /lib under both names' folders: the saved package
// must still be made, and must not turn the system's folder into a link of
// its own.
TEST_F(SavedPackageTest, APackageBelowALinkedSystemFolderIsSaved) {
    // The fixture's root has a merged /usr: /lib is a link to usr/lib.
    const std::string stage = m_dir.str("stage-linked");
    fs::create_directories(stage + "/DEBIAN");
    fs::create_directories(stage + "/lib/zvt");
    zvtest::WriteFile(stage + "/DEBIAN/control",
                      "Package: zvtestpkg\nVersion: 1.0\nArchitecture: all\n"
                      "Maintainer: Test <test@example.invalid>\nDescription: a test package\n");
    zvtest::WriteFile(stage + "/lib/zvt/unit", "unit one");
    ASSERT_EQ(0, RunShell("dpkg-deb --root-owner-group -Zgzip --build '" + stage + "' '" + stage +
                          ".deb' >/dev/null"));
    ASSERT_NO_FATAL_FAILURE(InstallFile(stage + ".deb"));

    const DPKGPackageManager dpkg;
    std::string error;
    const std::string saved = dpkg.SaveInstalledPackage("zvtestpkg", m_dir.str("saved"), error);
    ASSERT_EQ(m_dir.str("saved") + "/zvtestpkg_1.0_all.deb", saved) << error;
    const std::string contents = Output("dpkg-deb --contents '" + saved + "'");
    EXPECT_NE(std::string::npos, contents.find("./lib/zvt/unit")) << contents;
    EXPECT_EQ(std::string::npos, contents.find("./lib -> ")) << contents;
    ASSERT_NO_FATAL_FAILURE(InstallFile(saved));
    EXPECT_EQ("usr/lib", fs::read_symlink(Root("/lib")).string());
    EXPECT_EQ("unit one", zvtest::ReadFile(Root("/usr/lib/zvt/unit")));
}

}  // namespace
