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
using ProvisionClientLib::InstallWorkStandIn;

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
    InstallWorkStandIn::DeleteFiles(target.string(), true);
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    EXPECT_TRUE(OutsideIntact());
}

TEST_F(DeleteFiles, WithoutTheFlagOnlyTheFilesAndLinksInTheFolderGo) {
    zvtest::WriteFile((target / "b.txt").string(), "b");
    ASSERT_EQ(::symlink((outside / "kept").c_str(), (target / "top-link").c_str()), 0);
    InstallWorkStandIn::DeleteFiles(target.string(), false);
    EXPECT_FALSE(fs::exists(target / "b.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target / "top-link")));
    EXPECT_EQ(zvtest::ReadFile((target / "sub" / "a.txt").string()), "a");
    EXPECT_TRUE(OutsideIntact());
}

TEST_F(DeleteFiles, APathThatIsALinkLosesOnlyTheLink) {
    const fs::path link = folder.path() / "link-to-outside";
    ASSERT_EQ(::symlink((outside / "kept").c_str(), link.c_str()), 0);
    InstallWorkStandIn::DeleteFiles(link.string(), false);
    EXPECT_TRUE(fs::is_symlink(link));
    InstallWorkStandIn::DeleteFiles(link.string(), true);
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_TRUE(OutsideIntact());

    // Nothing to remove is no failure.
    InstallWorkStandIn::DeleteFiles("", true);
    InstallWorkStandIn::DeleteFiles((folder.path() / "missing").string(), true);
}

}  // namespace
