// User and host names, file copy and deletion, white-space test.
#include "core/settings/fileutils.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/errors/exceptions.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace {

namespace fs = boost::filesystem;
using zvtest::ReadFile;
using zvtest::WriteFile;

class FileUtils : public ::testing::Test {
protected:
    std::string Path(const char* name) const { return folder.str(name); }

    zvtest::TempFolder folder;
};

TEST_F(FileUtils, CopyReplacesTargetUnlessAskedToFail) {
    const std::string src = Path("src.txt"), dst = Path("dst.txt");
    WriteFile(src, "new content");
    WriteFile(dst, "old");
    zvtest::StartLogCapture(ywCore::logger::error);

    try {
        ywCore::Copy_File(src.c_str(), dst.c_str(), true, "void Caller::Run()");
        FAIL() << "no exception";
    } catch (const w32_exception& e) {
        EXPECT_EQ(e.GetErrorCode(), static_cast<DWORD>(EEXIST));
        EXPECT_EQ(std::string(e.what()), "failed to copy from file [" + src + "] to file [" + dst +
                                             "], error [0x11] : system:17");
    }
    EXPECT_EQ(ReadFile(dst), "old");
    const auto log = zvtest::CapturedLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].level, ywCore::logger::error);
    EXPECT_EQ(log[0].text, "failed to copy from file [" + src + "] to file [" + dst +
                               "], error [0x11] : system:17");

    ywCore::Copy_File(src.c_str(), dst.c_str(), false, nullptr);
    EXPECT_EQ(ReadFile(dst), "new content");
}

TEST_F(FileUtils, CopyErrorLineIsWrittenUnderTheCallersName) {
    const std::string src = Path("missing.txt"), dst = Path("dst.txt");
    // Static, so the sink never points at a destroyed string after the test.
    static std::string line;
    line.clear();
    ywCore::logger::instance()->initialize(0, ywCore::logger::error, 0, 0, "fileutils_tests");
    ywCore::logger::instance()->set_log_callback(
        [](const char* text, std::uint64_t, bool) { line = text; }, false);

    try {
        ywCore::Copy_File(src.c_str(), dst.c_str(), false, nullptr);
        FAIL() << "no exception";
    } catch (const w32_exception& e) {
        EXPECT_EQ(e.GetErrorCode(), static_cast<DWORD>(ENOENT));
        const std::string what = e.what();
        EXPECT_NE(what.find(src), std::string::npos);
        EXPECT_NE(what.find(dst), std::string::npos);
        EXPECT_NE(what.find("], error [0x2] : system:2"), std::string::npos) << what;
    }
    EXPECT_EQ(line.rfind("void ywCore::Copy_File(const utf_char*, const utf_char*, bool, const "
                         "utf_char*) - failed to copy from file [",
                         0),
              0u)
        << line;
    EXPECT_FALSE(fs::exists(dst));
}

TEST_F(FileUtils, DeleteRemovesFilesAndReportsErrorsAsValues) {
    zvtest::StartLogCapture(ywCore::logger::verbose);
    const std::string file = Path("f.txt");
    WriteFile(file, "x");
    EXPECT_EQ(ywCore::ResetAttributesAndDeleteFile(file.c_str(), true), 0u);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(zvtest::AnyLogContains("File name [" + file + "], resetAttributes flag [1]"));

    EXPECT_EQ(ywCore::ResetAttributesAndDeleteFile(Path("missing").c_str(), false), 0u);
    EXPECT_FALSE(zvtest::AnyLogContains("remove call failed"));

    const std::string sub = Path("sub");
    fs::create_directories(sub + "/inner");
    EXPECT_EQ(ywCore::ResetAttributesAndDeleteFile(sub.c_str(), false),
              static_cast<DWORD>(ENOTEMPTY));
    EXPECT_TRUE(fs::exists(sub));
    const auto log = zvtest::CapturedLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().level, ywCore::logger::warning);
    EXPECT_EQ(log.back().text, "boost::filesystem::remove call failed for file [" + sub +
                                   "] with error [" + std::strerror(ENOTEMPTY) + "]");

    EXPECT_EQ(ywCore::ResetAttributesAndDeleteFile((sub + "/inner").c_str(), false), 0u);
    EXPECT_FALSE(fs::exists(sub + "/inner"));
}

TEST(FileUtilsNames, ComputerNameIsTheShortSystemHostName) {
    char expected[1024] = {};
    ASSERT_EQ(gethostname(expected, sizeof(expected) - 1), 0);
    EXPECT_EQ(ywCore::GetComputerName(false), expected);
    EXPECT_EQ(ywCore::GetComputerName(true), expected);
}

TEST(FileUtilsNames, UserNameOfTheEffectiveUser) {
    const passwd* entry = getpwuid(geteuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(ywCore::GetUserName(), entry->pw_name);
}

TEST(FileUtilsNames, UserWithoutDatabaseEntryThrowsWithCodeZero) {
    uid_t unknown = 3999999000u;
    while (getpwuid(unknown) != nullptr) ++unknown;
    try {
        ywCore::detail::GetUserNameOfUid(unknown);
        FAIL() << "no exception";
    } catch (const ywException& e) {
        EXPECT_EQ(e.GetErrorCode(), 0u);
        EXPECT_EQ(std::string(e.what()), std::string("Failed to query user name. Error [0] - (") +
                                             std::strerror(0) + ").");
    }
}

TEST(FileUtilsNames, IsSpaceFollowsTheCLibrary) {
    const int spaces[] = {' ', '\t', '\n', '\v', '\f', '\r'};
    for (int c : spaces) EXPECT_TRUE(ywCore::IsSpace(c)) << c;
    const int others[] = {0, 'a', '0', EOF, -1000, 100000};
    for (int c : others) EXPECT_FALSE(ywCore::IsSpace(c)) << c;
    // A byte above 0x7F passed as a signed char is no white space in the C locale.
    EXPECT_FALSE(ywCore::IsSpace(static_cast<signed char>('\xa0')));
}

}  // namespace
