// Log sites reuse a per-thread stream from line to line; each line must still
// start from a clean stream.
#include "core/logging/logsite.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <string>
#include <vector>

#include "log_capture.h"

namespace {

class LogSite : public ::testing::Test {
protected:
    void SetUp() override { zvtest::StartLogCapture(ywCore::logger::verbose); }
    static std::vector<std::string> Lines() { return zvtest::LogTexts(); }
};

struct LogsWhileFormatted {};
std::ostream& operator<<(std::ostream& os, const LogsWhileFormatted&) {
    YW_LOG_INFO << "inner " << 7;
    return os << "outer-part";
}

TEST_F(LogSite, FormatChangesOfOneLineDoNotReachTheNext) {
    YW_LOG_INFO << std::hex << std::setfill('*') << std::setprecision(2) << std::boolalpha
                << std::setw(4) << 255 << " " << 3.14159 << " " << true;
    YW_LOG_INFO << 255 << " " << 3.14159 << " " << true << " [" << std::setw(0) << "x]";
    ASSERT_EQ(Lines().size(), 2u);
    EXPECT_EQ(Lines()[0], "**ff 3.1 true");
    EXPECT_EQ(Lines()[1], "255 3.14159 1 [x]");
}

TEST_F(LogSite, SiteNestedInFormattingWritesItsOwnLineFirst) {
    YW_LOG_INFO << "before " << LogsWhileFormatted() << " after";
    YW_LOG_INFO << "next";
    ASSERT_EQ(Lines().size(), 3u);
    EXPECT_EQ(Lines()[0], "inner 7");
    EXPECT_EQ(Lines()[1], "before outer-part after");
    EXPECT_EQ(Lines()[2], "next");
}

// Each level logs its own line while the level above is being formatted.
void LogNested(int depth) {
    if (depth == 0) return;
    YW_LOG_INFO << "depth " << depth << (LogNested(depth - 1), "");
}

TEST_F(LogSite, DeepNestingBeyondTheReusedStreamsStillLogsEveryLine) {
    LogNested(6);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(lines[i], "depth " + std::to_string(i + 1));
}

TEST_F(LogSite, LineWhoseStreamWentBadStillHandsOverItsText) {
    const char* missing = nullptr;
    YW_LOG_INFO << "value [" << missing << "]";
    YW_LOG_INFO << "later";
    ASSERT_EQ(Lines().size(), 2u);
    EXPECT_EQ(Lines()[0], "value [");
    EXPECT_EQ(Lines()[1], "later");
}

}  // namespace
