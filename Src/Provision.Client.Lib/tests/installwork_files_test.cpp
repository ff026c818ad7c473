// The folder and file chores of the install work: deleting without ever
// following a link, opening a tree up to its owner, re-creating a folder and
// touching a file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <ctime>
#include <string>

#include "Provision.Client.Lib/install/InstallWork.h"
#include "core/threading/ResetEvents.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace {

namespace fs = boost::filesystem;
using ProvisionClientLib::InstallWork;

mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// A tree to work on with links to a folder and a file outside it, whose
// modes and contents must never change.
class InstallWorkFiles : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        fs::create_directories(outside / "folder");
        zvtest::WriteFile((outside / "folder" / "secret.txt").string(), "keep me");
        zvtest::WriteFile((outside / "file.txt").string(), "keep me too");
        ::chmod((outside / "folder").c_str(), 0500);
        ::chmod((outside / "file.txt").c_str(), 0444);

        fs::create_directories(target / "sub");
        zvtest::WriteFile((target / "top.txt").string(), "t");
        zvtest::WriteFile((target / "sub" / "a.txt").string(), "a");
        ASSERT_EQ(::symlink((outside / "folder").c_str(), (target / "folder-link").c_str()), 0);
        ASSERT_EQ(::symlink((outside / "file.txt").c_str(), (target / "sub" / "file-link").c_str()),
                  0);
    }
    void TearDown() override {
        ::chmod((outside / "folder").c_str(), 0700);
        FreshLogCaptureTest::TearDown();
    }
    void ExpectOutsideIntact() const {
        EXPECT_EQ(zvtest::ReadFile((outside / "folder" / "secret.txt").string()), "keep me");
        EXPECT_EQ(zvtest::ReadFile((outside / "file.txt").string()), "keep me too");
        EXPECT_EQ(ModeOf(outside / "folder"), 0500u);
        EXPECT_EQ(ModeOf(outside / "file.txt"), 0444u);
    }

    zvtest::TempFolder folder{"zv-installfiles"};
    const fs::path outside = folder.path() / "outside";
    const fs::path target = folder.path() / "target";
};

TEST_F(InstallWorkFiles, DeleteFilesWithoutTheFlagTakesFilesAndLinksOnly) {
    EXPECT_EQ(InstallWork::DeleteFiles(target, false), 0);
    EXPECT_FALSE(fs::exists(target / "top.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target / "folder-link")));
    EXPECT_EQ(zvtest::ReadFile((target / "sub" / "a.txt").string()), "a");
    EXPECT_TRUE(fs::is_symlink(target / "sub" / "file-link"));
    ExpectOutsideIntact();
}

TEST_F(InstallWorkFiles, DeleteFilesWithTheFlagTakesTheWholeTreeButNoLinkTarget) {
    EXPECT_EQ(InstallWork::DeleteFiles(target, true), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    ExpectOutsideIntact();
}

TEST_F(InstallWorkFiles, DeleteFilesOnALinkOrNothing) {
    const fs::path link = folder.path() / "link-to-outside";
    ASSERT_EQ(::symlink((outside / "folder").c_str(), link.c_str()), 0);
    // Without the flag a link at the path itself is left, and never walked.
    EXPECT_EQ(InstallWork::DeleteFiles(link, false), 0);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(InstallWork::DeleteFiles(link, true), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    ExpectOutsideIntact();

    EXPECT_EQ(InstallWork::DeleteFiles(fs::path(), true), 0);
    EXPECT_EQ(InstallWork::DeleteFiles(folder.path() / "missing", false), 0);
}

TEST_F(InstallWorkFiles, ResetReadonlyOpensTheTreeToItsOwnerOnly) {
    ::chmod((target / "top.txt").c_str(), 0444);
    ::chmod((target / "sub" / "a.txt").c_str(), 0400);
    ::chmod((target / "sub").c_str(), 0550);
    ::chmod(target.c_str(), 0750);

    EXPECT_EQ(InstallWork::ResetReadonlyFlagRecursively(target), 0);
    EXPECT_EQ(ModeOf(target), 0750u);  // the path itself is not changed
    EXPECT_EQ(ModeOf(target / "sub"), 0750u);
    EXPECT_EQ(ModeOf(target / "top.txt"), 0644u);
    EXPECT_EQ(ModeOf(target / "sub" / "a.txt"), 0600u);
    ExpectOutsideIntact();
    EXPECT_TRUE(zvtest::AnyLogContains("error code [0x0]"));

    EXPECT_NE(InstallWork::ResetReadonlyFlagRecursively(folder.path() / "missing"), 0);
    EXPECT_TRUE(zvtest::AnyLogContains("failed for ["));
}

TEST_F(InstallWorkFiles, ResetReadonlyNeverWalksALinkAtThePathItself) {
    // A link planted where the folder to open up was expected: nothing it
    // leads to may change, down to the files below the linked folder.
    ::chmod((outside / "folder").c_str(), 0700);
    ::chmod((outside / "folder" / "secret.txt").c_str(), 0444);
    fs::create_directories(outside / "folder" / "inner");
    ::chmod((outside / "folder" / "inner").c_str(), 0500);
    ::chmod((outside / "folder").c_str(), 0500);
    const fs::path link = folder.path() / "link-to-outside";
    ASSERT_EQ(::symlink((outside / "folder").c_str(), link.c_str()), 0);

    EXPECT_EQ(InstallWork::ResetReadonlyFlagRecursively(link), 0);
    EXPECT_EQ(ModeOf(outside / "folder" / "secret.txt"), 0444u);
    EXPECT_EQ(ModeOf(outside / "folder" / "inner"), 0500u);
    ExpectOutsideIntact();
    ::chmod((outside / "folder" / "inner").c_str(), 0700);
}

TEST_F(InstallWorkFiles, ServiceTargetDirectoryIsEmptiedAndMadeUntilTheStopEvent) {
    ywCore::manualresetevent stop(true);
    EXPECT_EQ(InstallWork::HandleServiceTargetDirectory(target, false, stop.GetHandle()), 0);
    EXPECT_FALSE(fs::exists(target / "top.txt"));
    EXPECT_TRUE(fs::exists(target / "sub" / "a.txt"));
    EXPECT_EQ(zvtest::LinesContaining("creating directory with path [").size(), 1u);
    EXPECT_TRUE(zvtest::AnyLogContains("WaitForSingleObject failed with error [0], path [" +
                                       target.string() + "]"));
    ExpectOutsideIntact();

    const fs::path fresh = folder.path() / "a" / "b" / ".update.service";
    EXPECT_EQ(InstallWork::HandleServiceTargetDirectory(fresh, true, stop.GetHandle()), 0);
    EXPECT_TRUE(fs::is_directory(fresh));

    // A file in the way of the folder ends the rounds with its error.
    const fs::path blocked = (target / "top.txt") / "service";
    zvtest::WriteFile((target / "top.txt").string(), "in the way");
    EXPECT_NE(InstallWork::HandleServiceTargetDirectory(blocked, true, stop.GetHandle()), 0);
}

TEST_F(InstallWorkFiles, TouchSetsTheCurrentTimeEvenIntoThePast) {
    const fs::path cfg = target / "zviagent.cfg";
    zvtest::WriteFile(cfg.string(), "<configuration/>");
    const std::time_t future = std::time(nullptr) + 86400;
    fs::last_write_time(cfg, future);

    EXPECT_EQ(InstallWork::TouchAgentConfig(target.string()), 0);
    EXPECT_TRUE(zvtest::AnyLogContains("updating modification date to the past"));
    EXPECT_LT(fs::last_write_time(cfg), future);
    // time() may read a coarse clock that lags the one the touch reads by a
    // tick, so "now" is taken from the same clock.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    EXPECT_LE(fs::last_write_time(cfg), now.tv_sec);

    EXPECT_EQ(InstallWork::TouchFile((target / "missing").string()), 0);
    EXPECT_FALSE(fs::exists(target / "missing"));
}

}  // namespace
