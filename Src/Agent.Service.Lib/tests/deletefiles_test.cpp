// Removing a message's folder: everything in it goes, nothing a link points
// at does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <string>

#include "Agent.Service.Lib/interim/InstallWorkStandIn.h"
#include "temp_folder.h"

namespace {

namespace fs = boost::filesystem;
using ProvisionClientLib::InstallWork;

class DeleteFiles : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(outside / "kept");
        zvtest::WriteFile((outside / "kept" / "secret.txt").string(), "keep me");
        fs::create_directories(target / "sub");
        zvtest::WriteFile((target / "sub" / "a.txt").string(), "a");
        ASSERT_EQ(::symlink((outside / "kept").c_str(), (target / "sub" / "link").c_str()), 0);
    }
    bool OutsideIntact() const {
        return zvtest::ReadFile((outside / "kept" / "secret.txt").string()) == "keep me";
    }

    zvtest::TempFolder folder{"deletefiles_test"};
    const fs::path outside = folder.path() / "outside";
    const fs::path target = folder.path() / "message";
};

TEST_F(DeleteFiles, TheFolderGoesWithItsContentsButNotWhatALinkInItPointsAt) {
    InstallWork::DeleteFiles(target.string(), true);
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    EXPECT_TRUE(OutsideIntact());
}

TEST_F(DeleteFiles, WithoutTheFlagOnlyTheContentsGo) {
    InstallWork::DeleteFiles(target.string(), false);
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_TRUE(fs::is_empty(target));
    EXPECT_TRUE(OutsideIntact());
}

TEST_F(DeleteFiles, APathThatIsALinkLosesOnlyTheLink) {
    const fs::path link = folder.path() / "link-to-outside";
    ASSERT_EQ(::symlink((outside / "kept").c_str(), link.c_str()), 0);
    InstallWork::DeleteFiles(link.string(), false);
    EXPECT_TRUE(fs::is_symlink(link));
    InstallWork::DeleteFiles(link.string(), true);
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_TRUE(OutsideIntact());

    // Nothing to remove is no failure.
    InstallWork::DeleteFiles("", true);
    InstallWork::DeleteFiles((folder.path() / "missing").string(), true);
}

}  // namespace
