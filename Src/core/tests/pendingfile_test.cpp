// A file that takes its target's place only when committed.
#include "core/host/PendingFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <string>

#include "temp_folder.h"

namespace {

namespace fs = boost::filesystem;

std::size_t EntriesIn(const fs::path& folder) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(PendingFile, ALinkAtTheTargetIsReplacedNeverFollowed) {
    zvtest::TempFolder folder("pendingfile_test");
    zvtest::WriteFile(folder.str("elsewhere"), "untouched");
    ASSERT_EQ(::symlink(folder.str("elsewhere").c_str(), folder.str("target").c_str()), 0);

    ywCore::PendingFile file;
    std::string error;
    ASSERT_EQ(file.Create(folder.str("target"), 0666, error), 0u) << error;
    ASSERT_EQ(file.Write("new", 3, error), 0u) << error;
    // Until the commit the target is what it was.
    EXPECT_TRUE(fs::is_symlink(folder.str("target")));
    ASSERT_EQ(file.Commit(false, error), 0u) << error;

    EXPECT_FALSE(fs::is_symlink(folder.str("target")));
    EXPECT_EQ(zvtest::ReadFile(folder.str("target")), "new");
    EXPECT_EQ(zvtest::ReadFile(folder.str("elsewhere")), "untouched");
    EXPECT_EQ(EntriesIn(folder.path()), 2u);
}

TEST(PendingFile, WithoutACommitNothingStaysBehind) {
    zvtest::TempFolder folder("pendingfile_test");
    zvtest::WriteFile(folder.str("target"), "old");
    {
        ywCore::PendingFile file;
        std::string error;
        ASSERT_EQ(file.Create(folder.str("target"), 0666, error), 0u) << error;
        ASSERT_EQ(file.Write("partial", 7, error), 0u) << error;
        EXPECT_EQ(EntriesIn(folder.path()), 2u);
    }
    EXPECT_EQ(zvtest::ReadFile(folder.str("target")), "old");
    EXPECT_EQ(EntriesIn(folder.path()), 1u);

    // A name that cannot be a file is refused before anything is created.
    ywCore::PendingFile file;
    std::string error;
    EXPECT_NE(file.Create(folder.str("target") + "/", 0666, error), 0u);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(EntriesIn(folder.path()), 1u);
}

}  // namespace
