// Line format: time, process and thread prefix, tag and line end; the
// log-site stream that builds the text.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <time.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <locale>
#include <regex>
#include <sstream>
#include <string>

#include "core/logging/logger.h"
#include "core/logging/logsite.h"
#include "core/logging/logstream.h"
#include "log_capture.h"
#include "logger_test_support.h"

namespace {

using logger_test::LoggerTest;
using ywCore::logger;
using zvtest::TakeLog;

const std::regex kLoggerLineRegex(
    R"(^\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} PID: +\d+ TID: +\d+ \[(ERROR|WARN|INFO|VERB|UNKNOWN)\] .*\r\n$)");

struct TagCase {
    std::uint64_t level;
    const char* tag;
};

TEST_F(LoggerTest, LineHasPrefixTagAndCrLf) {
    const TagCase cases[] = {
        {0x1, "[VERB]"},   {0x2, "[UNKNOWN]"}, {0x4, "[INFO]"}, {0x8, "[WARN]"},
        {0x10, "[ERROR]"}, {0x1C, "[ERROR]"},  {0x6, "[INFO]"}, {0x3, "[VERB]"},
    };
    StartWithSink(0x1);
    for (const auto& c : cases) {
        Log()->log_message(c.level, "some text", false);
        auto lines = TakeLog();
        ASSERT_EQ(lines.size(), 1u) << c.level;
        const std::string& line = lines[0].full;
        EXPECT_TRUE(std::regex_match(line, kLoggerLineRegex)) << line;
        EXPECT_NE(line.find(std::string(" ") + c.tag + " some text\r\n"), std::string::npos)
            << line;
        EXPECT_TRUE(lines[0].formatted);
        EXPECT_EQ(lines[0].level, c.level);
    }
}

TEST_F(LoggerTest, DebugLineIsTaggedUnknownAtMaskTwo) {
    StartWithSink(0x2);
    YW_LOG_DEBUG << "debug text";
    auto lines = TakeLog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0].full, kLoggerLineRegex)) << lines[0].full;
    EXPECT_NE(lines[0].full.find("[UNKNOWN] "), std::string::npos);
}

TEST_F(LoggerTest, LineCarriesProcessIdAndCallingThread) {
    StartWithSink(0x4);
    Log()->set_process_id(42);
    Log()->log_message(logger::info, "x", false);
    auto lines = TakeLog();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0].full;
    EXPECT_EQ(line.substr(21, 11), " PID:   42 ");
    char tid[64];
    std::snprintf(tid, sizeof(tid), " TID: %4u [INFO] x\r\n",
                  static_cast<unsigned>(static_cast<std::uint32_t>(::pthread_self())));
    EXPECT_NE(line.find(tid), std::string::npos) << line;
}

// The prefix for a given time, process and thread, checked against the
// date-time library's facet with the format "%y/%m/%d %H:%M:%S.%f" cut to
// 21 characters.
std::string FacetTime(const timeval& tv) {
    struct tm local;
    time_t seconds = tv.tv_sec;
    EXPECT_NE(localtime_r(&seconds, &local), nullptr);
    const boost::posix_time::ptime time(
        boost::gregorian::date(static_cast<unsigned short>(local.tm_year + 1900),
                               static_cast<unsigned short>(local.tm_mon + 1),
                               static_cast<unsigned short>(local.tm_mday)),
        boost::posix_time::hours(local.tm_hour) + boost::posix_time::minutes(local.tm_min) +
            boost::posix_time::seconds(local.tm_sec) + boost::posix_time::microseconds(tv.tv_usec));
    std::ostringstream out;
    out.imbue(std::locale(std::locale::classic(),
                          new boost::posix_time::time_facet("%y/%m/%d %H:%M:%S.%f")));
    out << time;
    return out.str().substr(0, 21);
}

TEST(LinePrefix, MatchesDateTimeFacetAndAlignsNumbers) {
    const struct {
        time_t seconds;
        long micros;
        std::uint64_t pid;
        std::uint32_t tid;
        std::uint64_t level;
        const char* rest;
    } cases[] = {
        {0, 0, 42, 123456, 0x4, " PID:   42 TID: 123456 [INFO] "},
        {946684799, 999999, 1, 7, 0x2, " PID:    1 TID:    7 [UNKNOWN] "},
        {1700000000, 1000, 1234, 1234, 0x10, " PID: 1234 TID: 1234 [ERROR] "},
        // Only the process id changes (a daemon after its fork), then only
        // the thread id: neither may keep the text of the line before.
        {1700000000, 1000, 1235, 1234, 0x10, " PID: 1235 TID: 1234 [ERROR] "},
        {1700000000, 1000, 1235, 1236, 0x10, " PID: 1235 TID: 1236 [ERROR] "},
        {1709251199, 500499, 99999, 4294967295u, 0x8, " PID: 99999 TID: 4294967295 [WARN] "},
        {2147483647, 123, 0, 0, 0x1, " PID:    0 TID:    0 [VERB] "},
        {4102444800, 10500, 7, 77, 0x0, " PID:    7 TID:   77 [UNKNOWN] "},
    };
    for (const auto& c : cases) {
        timeval tv{};
        tv.tv_sec = c.seconds;
        tv.tv_usec = c.micros;
        char buffer[ywCore::detail::kLinePrefixMax];
        const std::size_t n = ywCore::detail::FormatLinePrefix(buffer, tv, c.pid, c.tid, c.level);
        const std::string prefix(buffer, n);
        const std::string time = FacetTime(tv);
        ASSERT_EQ(time.size(), 21u);
        EXPECT_EQ(prefix, time + c.rest) << c.seconds;
    }
}

TEST(LinePrefix, CachedSecondFollowsTheClock) {
    // Two lines in one second and one in the next share the cached part
    // only where the second is the same.
    timeval a{1700000000, 1000}, b{1700000000, 999000}, c{1700000001, 0};
    char buffer[ywCore::detail::kLinePrefixMax];
    for (const timeval& tv : {a, b, c, a}) {
        const std::size_t n = ywCore::detail::FormatLinePrefix(buffer, tv, 1, 1, 0x4);
        EXPECT_EQ(std::string(buffer, 21), FacetTime(tv));
        EXPECT_LT(n, sizeof(buffer));
    }
}

TEST_F(LoggerTest, TheFirstErrorLoggedWhileWatchedIsHandedOutOnce) {
    StartWithSink(0x1F);
    Log()->log_message(logger::error, "void f() - before the watch", false);
    Log()->watch_first_error();
    Log()->log_message(logger::warning, "void f() - only a warning", false);
    Log()->log_message(logger::error, "void f() - file not found [/x/cert/a.pem]", false);
    Log()->log_message(logger::error, "void g() - what the first one led to", false);
    Log()->log_message(logger::error, "a text without a log-site prefix", false);
    EXPECT_EQ(Log()->take_first_error(), "file not found [/x/cert/a.pem]");
    // Taking it ends the watch.
    Log()->log_message(logger::error, "void f() - after the watch", false);
    EXPECT_EQ(Log()->take_first_error(), "");
    // A line without the prefix is kept whole; a new watch starts empty.
    Log()->watch_first_error();
    Log()->log_message(logger::error, "a text without a log-site prefix", false);
    EXPECT_EQ(Log()->take_first_error(), "a text without a log-site prefix");
}

TEST_F(LoggerTest, SinkGetsBareTextOrFormattedLine) {
    StartWithSink(0x4, /*formatted=*/false);
    Log()->log_message(logger::warning, "bare text", false);
    auto lines = TakeLog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].full, "bare text");
    EXPECT_FALSE(lines[0].formatted);
    EXPECT_EQ(lines[0].level, logger::warning);
}

std::uint64_t g_dispatch_context = 0;
ywCore::logger::sink_callback_t g_dispatch_callback = nullptr;
std::string g_dispatch_text;

void RecordingDispatcher(ywCore::logger::sink_callback_t callback, const utf_char* text,
                         std::uint64_t /*level*/, std::uint64_t context) {
    g_dispatch_callback = callback;
    g_dispatch_text = text;
    g_dispatch_context = context;
}

TEST_F(LoggerTest, DispatcherRunsInPlaceOfSink) {
    StartWithSink(0x4, /*formatted=*/false);
    Log()->set_log_callback_dispatcher(&RecordingDispatcher, 77);
    Log()->log_message(logger::info, "dispatched", false);
    EXPECT_TRUE(TakeLog().empty());
    EXPECT_EQ(g_dispatch_callback, &zvtest::LogSink);
    EXPECT_EQ(g_dispatch_text, "dispatched");
    EXPECT_EQ(g_dispatch_context, 77u);
}

TEST_F(LoggerTest, ConsoleOptionWritesLinesForced) {
    Log()->initialize(ywCore::logger::option_console, 0x4, 0, 0, "logger_tests");
    ::testing::internal::CaptureStdout();
    Log()->log_message(logger::info, "to the console", false);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(out, kLoggerLineRegex)) << out;
    EXPECT_NE(out.find("[INFO] to the console\r\n"), std::string::npos);
}

TEST_F(LoggerTest, LogSiteStreamPrefixesSignatureAndDash) {
    StartWithSink(0x4, /*formatted=*/false);
    const int value = 5;
    YW_LOG_INFO << "plugin ["
                << "alpha"
                << "], count [" << value << "]";
    auto lines = TakeLog();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& text = lines[0].full;
    const auto dash = text.find(" - ");
    ASSERT_NE(dash, std::string::npos);
    EXPECT_NE(text.substr(0, dash).find("TestBody"), std::string::npos) << text;
    EXPECT_EQ(text.substr(dash + 3), "plugin [alpha], count [5]");
}

TEST_F(LoggerTest, LogStreamFlushEmitsEachLineAndSkipsEmptyText) {
    StartWithSink(0x4, /*formatted=*/false);
    {
        ywCore::log_ostream stream(logger::info, false);
        stream.flush();  // nothing collected: nothing written
        stream << "first";
        stream.flush();
        stream << "second";
    }
    const auto texts = zvtest::TakeLogTexts(zvtest::Part::Full);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "first");
    EXPECT_EQ(texts[1], "second");
}

TEST_F(LoggerTest, LogStreamTrimPredicateCutsTrailingCharacters) {
    StartWithSink(0x4, /*formatted=*/false);
    {
        ywCore::log_ostream stream(logger::info, false);
        stream.logbuf()->set_trim_predicate([](char c) { return c == '\n' || c == ' '; });
        stream << "text with line end \n\n";
    }
    {
        // Only trimmed characters: nothing is written.
        ywCore::log_ostream stream(logger::info, false);
        stream.logbuf()->set_trim_predicate([](char c) { return c == '\n'; });
        stream << "\n\n";
    }
    const auto texts = zvtest::TakeLogTexts(zvtest::Part::Full);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "text with line end");
}

TEST_F(LoggerTest, WideTextIsConvertedToUtf8) {
    StartWithSink(0x4, /*formatted=*/false);
    {
        ywCore::basic_log_ostream<wchar_t> stream(logger::info, false);
        stream << L"gr\u00fc\u00dfe \u20ac";
    }
    ywCore::LogInfo(std::wstring(L"\u00e9t\u00e9"));
    const auto texts = zvtest::TakeLogTexts(zvtest::Part::Full);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0],
              "gr\xC3\xBC\xC3\x9F"
              "e \xE2\x82\xAC");
    EXPECT_EQ(texts[1], "\xC3\xA9t\xC3\xA9");
}

TEST_F(LoggerTest, InvalidWideTextThrowsToCaller) {
    StartWithSink(0x4, /*formatted=*/false);
    const wchar_t invalid[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
    EXPECT_THROW(Log()->log_message(logger::info, invalid, false), std::exception);
    EXPECT_TRUE(TakeLog().empty());
    // Filtered out by level: not even converted.
    EXPECT_NO_THROW(Log()->log_message(logger::verbose, invalid, false));
}

TEST_F(LoggerTest, LogInfoAndLogVerboseUseTheirLevels) {
    StartWithSink(0x1, /*formatted=*/false);
    ywCore::LogInfo(std::string("info text"));
    ywCore::LogVerbose(std::string("verbose text"));
    auto lines = TakeLog();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, logger::info);
    EXPECT_EQ(lines[0].full, "info text");
    EXPECT_EQ(lines[1].level, logger::verbose);
    EXPECT_EQ(lines[1].full, "verbose text");
}

}  // namespace
