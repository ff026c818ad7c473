// The folder children start in once a program has left its starting folder:
// the recorded folder while it can be entered, "/" when it is gone, and the
// caller's own choice when nothing was recorded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <string>

#include "core/host/directories.h"
#include "starting_directory.h"
#include "temp_folder.h"

namespace {

namespace fs = boost::filesystem;
using zv::directories::GetChildWorkingDirectory;

std::string Shown(const char* directory) {
    return directory == nullptr ? "<inherit>" : directory;
}

TEST(StartingDirectory, NothingRecordedLeavesTheCallersChoice) {
    zv::directories::ResetStartingDirectoryForTesting();
    EXPECT_EQ(Shown(GetChildWorkingDirectory(nullptr)), "<inherit>");
    EXPECT_EQ(Shown(GetChildWorkingDirectory(".")), ".");
}

TEST(StartingDirectory, TheRecordedFolderWhileItExistsThenTheRoot) {
    zvtest::TempFolder folder("zv-starting");
    const std::string start = fs::canonical(folder.path()).string() + "/plugin";
    fs::create_directories(start);
    zvtest::StartingDirectoryScope scope(start);
    // Recorded as an absolute path: the program's own directory is "/" now.
    EXPECT_EQ(Shown(GetChildWorkingDirectory(nullptr)), start);
    EXPECT_EQ(Shown(GetChildWorkingDirectory(".")), start);

    fs::remove(start);
    EXPECT_EQ(Shown(GetChildWorkingDirectory(".")), "/");
    zvtest::WriteFile(start, "a file in its place");
    EXPECT_EQ(Shown(GetChildWorkingDirectory(nullptr)), "/");
    fs::remove(start);
    fs::create_directories(start);
    EXPECT_EQ(Shown(GetChildWorkingDirectory(nullptr)), start);
}

TEST(StartingDirectory, AStartingFolderAlreadyGoneIsRecordedAsGone) {
    zvtest::TempFolder folder("zv-starting");
    const std::string start = folder.str("plugin");
    fs::create_directories(start);
    const fs::path saved = fs::current_path();
    ASSERT_EQ(::chdir(start.c_str()), 0);
    fs::remove(start);
    zv::directories::RecordStartingDirectory();
    ASSERT_EQ(::chdir(saved.c_str()), 0);
    // Made again under the same name, it is not the folder the program
    // stood in.
    fs::create_directories(start);
    EXPECT_EQ(Shown(GetChildWorkingDirectory(nullptr)), "/");
    zv::directories::ResetStartingDirectoryForTesting();
}

}  // namespace
