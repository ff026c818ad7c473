// Zipping a whole folder in one call, and what it reports when it cannot.
#include "zip/ZipUtility.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/errors/exceptions.h"
#include "log_capture.h"
#include "outside_tools.h"
#include "temp_folder.h"
#include "zip_test_support.h"

namespace {

using ziptest::Failure;

namespace fs = boost::filesystem;
using zvtest::ReadFile;
using zvtest::TempFolder;
using zvtest::WriteFile;
using zvZip::ZipUtility::ZipFilesFromDirectory;

// unzip's own test must pass; then the entry names, sorted.
std::vector<std::string> TestedNames(const std::string& archive) {
    const ziptest::ToolRun tested = ziptest::RunTool({"unzip", "-t", archive});
    EXPECT_EQ(tested.exitCode, 0) << tested.output;
    const ziptest::ToolRun listed = ziptest::RunTool({"unzip", "-Z1", archive});
    std::vector<std::string> names;
    std::istringstream in(listed.output);
    for (std::string line; std::getline(in, line);) names.push_back(line);
    std::sort(names.begin(), names.end());
    return names;
}

class ZipUtilityTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        zvtest::FreshLogCaptureTest::SetUp();
        fs::create_directories(m_folder.path() / "tree/sub");
        WriteFile(m_folder.str("tree/a.txt"), "a");
        WriteFile(m_folder.str("tree/sub/b.txt"), "b");
    }

    TempFolder m_folder{"ziputility_test"};
};

TEST_F(ZipUtilityTest, ZipsTheFolderWithNamesBelowIt) {
    ZIPTEST_REQUIRE_TOOL("unzip");
    ZipFilesFromDirectory(m_folder.str("tree"), m_folder.str("deep.zip"), true, false);
    EXPECT_EQ(TestedNames(m_folder.str("deep.zip")),
              (std::vector<std::string>{"a.txt", "sub/b.txt"}));
    EXPECT_TRUE(zvtest::AnyLogContains("Folder [" + m_folder.str("tree") + "], Zip [" +
                                       m_folder.str("deep.zip") +
                                       "], recurse [1], overwriteExistingZip [0]"));

    ZipFilesFromDirectory(m_folder.str("tree"), m_folder.str("deep.zip"), false, true);
    EXPECT_EQ(TestedNames(m_folder.str("deep.zip")), (std::vector<std::string>{"a.txt"}));
}

TEST_F(ZipUtilityTest, AnArchiveInsideTheFolderNeverGoesIntoItself) {
    ZIPTEST_REQUIRE_TOOL("unzip");
    const std::string archive = m_folder.str("tree/sub/self.zip");
    ZipFilesFromDirectory(m_folder.str("tree"), archive, true, false);
    EXPECT_EQ(TestedNames(archive), (std::vector<std::string>{"a.txt", "sub/b.txt"}));
    // Made anew over the archive of the first run, which now lies there.
    ZipFilesFromDirectory(m_folder.str("tree"), archive, true, true);
    EXPECT_EQ(TestedNames(archive), (std::vector<std::string>{"a.txt", "sub/b.txt"}));
}

TEST_F(ZipUtilityTest, RefusalsComeBeforeAnythingIsTouched) {
    WriteFile(m_folder.str("old.zip"), "old");
    w32_exception e = Failure(
        [&] { ZipFilesFromDirectory(m_folder.str("tree"), m_folder.str("old.zip"), true, false); });
    EXPECT_EQ(e.GetErrorCode(), 17u);
    EXPECT_STREQ(e.what(), ("Specified already exists [" + m_folder.str("old.zip") + "].").c_str());
    EXPECT_EQ(ReadFile(m_folder.str("old.zip")), "old");

    e = Failure([&] {
        ZipFilesFromDirectory(m_folder.str("absent"), m_folder.str("new.zip"), true, true);
    });
    EXPECT_EQ(e.GetErrorCode(), 2u);
    EXPECT_STREQ(
        e.what(),
        ("Specified folder not found [" + m_folder.str("absent") + "]. No files to zip.").c_str());
    EXPECT_FALSE(fs::exists(m_folder.str("new.zip")));
}

TEST_F(ZipUtilityTest, AnArchiveThatCannotBeOpenedOrClosedIsAnError) {
    const std::string unopenable = m_folder.str("no/such/folder/out.zip");
    w32_exception e =
        Failure([&] { ZipFilesFromDirectory(m_folder.str("tree"), unopenable, true, false); });
    EXPECT_EQ(e.GetErrorCode(), 77u);
    EXPECT_NE(std::string(e.what()).find(" - Exception caught: "), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("failed to open zip file [" + unopenable + "]"),
              std::string::npos)
        << e.what();
    EXPECT_EQ(std::string(e.what()).rfind("void zvZip::ZipUtility::ZipFilesFromDirectory(", 0), 0u)
        << "the text starts with the signature: " << e.what();

    // Every write to /dev/full fails; the archive is only complete once its
    // central directory is written at the close.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "/dev/full is missing";
    e = Failure([&] { ZipFilesFromDirectory(m_folder.str("tree"), "/dev/full", true, true); });
    EXPECT_EQ(e.GetErrorCode(), static_cast<DWORD>(-1));
    EXPECT_NE(std::string(e.what()).find("failed to close zip file [/dev/full], rc [-1]"),
              std::string::npos)
        << e.what();
}

}  // namespace
