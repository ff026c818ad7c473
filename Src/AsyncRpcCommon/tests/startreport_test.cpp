// A plug-in's start report: the file the agent names to it, which the
// plug-in makes only to say why it failed, and which the agent reads,
// bounded, and removes; leftovers of an earlier run go at the next start.
#include "AsyncRpcCommon/service/StartReport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <string>

#include "temp_folder.h"

namespace {

using ywAsyncRpcCommon::kStartReportMaxBytes;
using ywAsyncRpcCommon::ReportStartFailure;
using ywAsyncRpcCommon::StartReportPath;
using ywAsyncRpcCommon::TakeStartReport;

class StartReport : public ::testing::Test {
protected:
    void TearDown() override {
        ::unsetenv(ywAsyncRpcCommon::kStartReportVariable);
        ywAsyncRpcCommon::ResetStartReportForTests();
    }
    // The plug-in's side, started with the variable naming the path.
    static void Adopt(const std::string& path) {
        ::setenv(ywAsyncRpcCommon::kStartReportVariable, path.c_str(), 1);
        ywAsyncRpcCommon::AdoptStartReport();
    }
    static bool Exists(const std::string& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0;
    }
    zvtest::TempFolder folder{"start-report"};
};

TEST_F(StartReport, TheAgentReadsOneLineUpToTheLimitAndRemovesTheFile) {
    const struct {
        std::string written;
        std::string read;
    } cases[] = {
        {"FIPS mode is on", "FIPS mode is on"},
        {"first\nsecond\rthird", "first second third"},
        {std::string(kStartReportMaxBytes + 900, 'x'), std::string(kStartReportMaxBytes - 1, 'x')},
    };
    const std::string path = StartReportPath(folder.str(""), "dev-1.YWWP");
    EXPECT_EQ(folder.str("Zorvik.report.dev-1.YWWP"), path);
    Adopt(path);
    // Children of the plug-in never see the variable.
    EXPECT_EQ(nullptr, std::getenv(ywAsyncRpcCommon::kStartReportVariable));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written.substr(0, 20));
        ReportStartFailure(c.written);
        struct stat info {};
        ASSERT_EQ(0, ::stat(path.c_str(), &info));
        EXPECT_EQ(0600u, info.st_mode & 07777);
        EXPECT_LE(static_cast<std::size_t>(info.st_size), kStartReportMaxBytes);
        EXPECT_EQ(c.read, TakeStartReport(path));
        EXPECT_FALSE(Exists(path));
    }
    // Nothing written: nothing to read, and nothing waits.
    EXPECT_EQ("", TakeStartReport(path));
}

// The plug-in makes a new file only: a second report, or a name that is
// already taken (a link put there), leaves what is there as it was. A
// plug-in started without the variable, or with a path that is not whole,
// writes nothing.
TEST_F(StartReport, ThePluginWritesOnlyANewFileAtTheAgentsWholePath) {
    const std::string path = StartReportPath(folder.str(""), "dev-2.YWWP");
    Adopt(path);
    ReportStartFailure("first failure");
    ReportStartFailure("second failure");
    EXPECT_EQ("first failure", TakeStartReport(path));

    const std::string target = folder.str("elsewhere");
    zvtest::WriteFile(target, "kept");
    ASSERT_EQ(0, ::symlink(target.c_str(), path.c_str()));
    ReportStartFailure("through a link");
    EXPECT_EQ("kept", zvtest::ReadFile(target));
    // The agent takes no report through a link either, and removes it.
    EXPECT_EQ("", TakeStartReport(path));
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ("kept", zvtest::ReadFile(target));

    for (const char* given : {"", "relative/Zorvik.report.dev-2.YWWP"}) {
        ywAsyncRpcCommon::ResetStartReportForTests();
        Adopt(given);
        ReportStartFailure("not written");
        EXPECT_FALSE(Exists(path)) << given;
        EXPECT_FALSE(Exists("relative")) << given;
    }
    ywAsyncRpcCommon::ResetStartReportForTests();
    ::unsetenv(ywAsyncRpcCommon::kStartReportVariable);
    ywAsyncRpcCommon::AdoptStartReport();
    ReportStartFailure("not written");
    EXPECT_FALSE(Exists(path));
}

// A name at the path that is no regular file (a pipe nobody writes) gives
// no report and no wait; it is removed all the same.
TEST_F(StartReport, TheAgentTakesOnlyARegularFile) {
    const std::string path = StartReportPath(folder.str(""), "dev-3.YWWP");
    ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
    EXPECT_EQ("", TakeStartReport(path));
    EXPECT_FALSE(Exists(path));
}

TEST_F(StartReport, LeftoversOfAnEarlierRunAreRemovedAndNothingElse) {
    for (const char* name :
         {"Zorvik.report.a.YWWP", "Zorvik.report.b.YWWP", "Zorvik.ipc.a.YWWP", "other"}) {
        zvtest::WriteFile(folder.str(name), "x");
    }
    ywAsyncRpcCommon::RemoveStartReports(folder.str(""));
    EXPECT_FALSE(Exists(folder.str("Zorvik.report.a.YWWP")));
    EXPECT_FALSE(Exists(folder.str("Zorvik.report.b.YWWP")));
    EXPECT_TRUE(Exists(folder.str("Zorvik.ipc.a.YWWP")));
    EXPECT_TRUE(Exists(folder.str("other")));
    // A folder that is not there yet is no failure.
    ywAsyncRpcCommon::RemoveStartReports(folder.str("missing"));
}

}  // namespace
