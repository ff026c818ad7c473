// Replacing a file through a temporary file in the same folder.
#include "core/host/ReplaceFile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/filesystem.hpp>
#include <string>

#include "fork_harness.h"
#include "temp_folder.h"

namespace {

namespace fs = boost::filesystem;

std::size_t EntriesIn(const fs::path& folder) {
    std::size_t count = 0;
    for (fs::directory_iterator it(folder), end; it != end; ++it) ++count;
    return count;
}

mode_t ModeOf(const std::string& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

TEST(ReplaceFile, ReplacesTheContentAndKeepsTheOldMode) {
    zvtest::TempFolder folder("replacefile_test");
    const std::string path = folder.str("settings.cfg");
    zvtest::WriteFile(path, "a much longer old content than the new one");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

    std::string error = "stale";
    EXPECT_EQ(ywCore::ReplaceFileContent(path, "new", error), 0u);
    EXPECT_EQ(error, "");
    EXPECT_EQ(zvtest::ReadFile(path), "new");
    EXPECT_EQ(ModeOf(path), 0640u);
    EXPECT_EQ(EntriesIn(folder.path()), 1u);
}

TEST(ReplaceFile, TheNewContentIsNeverInAFileWiderThanTheOldOne) {
    zvtest::TempFolder folder("replacefile_test");
    const std::string path = folder.str("secret.cfg");
    zvtest::WriteFile(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

    // The process dies while it writes (the file size limit with the default
    // action of SIGXFSZ): the temporary file stays as the write found it.
    const auto outcome = fork_harness::RunInChild([&] {
        ::umask(022);
        rlimit limit{4, 4};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string error;
        ywCore::ReplaceFileContent(path, "password=hunter2", error);
        return "not stopped: " + error;
    });
    ASSERT_TRUE(WIFSIGNALED(outcome.status)) << outcome.report;
    EXPECT_EQ(zvtest::ReadFile(path), "old");
    std::size_t leftovers = 0;
    for (fs::directory_iterator it(folder.path()), end; it != end; ++it) {
        if (it->path().string() == path) continue;
        ++leftovers;
        EXPECT_EQ(ModeOf(it->path().string()) & 077, 0u) << it->path();
    }
    EXPECT_EQ(leftovers, 1u);
}

TEST(ReplaceFile, ANewFileTakesTheModeOfTheUmask) {
    zvtest::TempFolder folder("replacefile_test");
    const mode_t previous = ::umask(027);
    std::string error;
    const DWORD result = ywCore::ReplaceFileContent(folder.str("new.cfg"), "x", error);
    ::umask(previous);
    EXPECT_EQ(result, 0u) << error;
    EXPECT_EQ(ModeOf(folder.str("new.cfg")), 0640u);
}

TEST(ReplaceFile, AFixedModeHoldsWhateverTheOldFileOrTheUmaskAllowed) {
    zvtest::TempFolder folder("replacefile_test");
    const std::string replaced = folder.str("replaced.cfg");
    zvtest::WriteFile(replaced, "old");
    ASSERT_EQ(::chmod(replaced.c_str(), 0644), 0);
    const mode_t previous = ::umask(0);
    for (const std::string& path : {replaced, folder.str("new.cfg")}) {
        SCOPED_TRACE(path);
        std::string error;
        EXPECT_EQ(ywCore::ReplaceFileContent(path, "secret=1", 0600, error), 0u) << error;
        EXPECT_EQ(zvtest::ReadFile(path), "secret=1");
        EXPECT_EQ(ModeOf(path), 0600u);
    }
    ::umask(previous);
    EXPECT_EQ(EntriesIn(folder.path()), 2u);
}

TEST(ReplaceFile, AFailureLeavesTheOldEntryAndNoTemporaryFile) {
    zvtest::TempFolder folder("replacefile_test");
    // A directory cannot be replaced by a file: the rename fails.
    fs::create_directory(folder.path() / "taken");
    zvtest::WriteFile(folder.str("taken/inside"), "kept");
    std::string error;
    EXPECT_NE(ywCore::ReplaceFileContent(folder.str("taken"), "x", error), 0u);
    EXPECT_NE(error.find("renaming"), std::string::npos) << error;
    EXPECT_EQ(zvtest::ReadFile(folder.str("taken/inside")), "kept");
    EXPECT_EQ(EntriesIn(folder.path()), 1u);

    // A missing folder fails before anything is created.
    EXPECT_EQ(ywCore::ReplaceFileContent(folder.str("absent/file"), "x", error),
              static_cast<DWORD>(ENOENT));
    EXPECT_EQ(EntriesIn(folder.path()), 1u);
}

TEST(ReplaceFile, AWriterFillsANewFileOfTheGivenMode) {
    zvtest::TempFolder folder("replacefile_test");
    const std::string path = folder.str("key.pem");
    zvtest::WriteFile(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    const mode_t previous = ::umask(077);
    std::string seen;
    std::string error = "stale";
    const DWORD result = ywCore::ReplaceFileWith(
        path, 0640,
        [&](const std::string& temporary) -> DWORD {
            seen = temporary;
            zvtest::WriteFile(temporary, "new");
            return 0;
        },
        error);
    ::umask(previous);
    EXPECT_EQ(result, 0u) << error;
    EXPECT_EQ(fs::path(seen).parent_path(), folder.path());
    EXPECT_EQ(zvtest::ReadFile(path), "new");
    EXPECT_EQ(ModeOf(path), 0640u);
    EXPECT_EQ(EntriesIn(folder.path()), 1u);
}

TEST(ReplaceFile, AWritersFailureIsReturnedAndLeavesTheTarget) {
    zvtest::TempFolder folder("replacefile_test");
    const std::string path = folder.str("key.pem");
    zvtest::WriteFile(path, "old");
    std::string error = "stale";
    const DWORD result = ywCore::ReplaceFileWith(
        path, 0600,
        [](const std::string& temporary) -> DWORD {
            zvtest::WriteFile(temporary, "half");
            return 14;
        },
        error);
    EXPECT_EQ(result, 14u);
    EXPECT_EQ(error, "");
    EXPECT_EQ(zvtest::ReadFile(path), "old");
    EXPECT_EQ(EntriesIn(folder.path()), 1u);

    // A step that fails names itself.
    EXPECT_EQ(
        ywCore::ReplaceFileWith(
            folder.str("absent/key.pem"), 0600, [](const std::string&) { return DWORD(0); }, error),
        static_cast<DWORD>(ENOENT));
    EXPECT_NE(error.find("opening the folder of"), std::string::npos) << error;
}

}  // namespace
