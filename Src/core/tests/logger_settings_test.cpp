// Settings, initialising, listeners, sink nesting and failures on the write
// path.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/logger.h"
#include "log_capture.h"
#include "logger_test_support.h"

namespace {

using logger_test::LoggerTest;
using ywCore::logger;
using zvtest::Part;
using zvtest::TakeLog;
using zvtest::TakeLogTexts;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(LoggerTest, LimitsBelowOneThrowAndChangeNothing) {
    StartWithSink(0x1);
    const struct {
        void (*set)(std::int32_t);
        const char* message;
    } cases[] = {
        {[](std::int32_t v) { logger::instance()->set_max_filesize(v); },
         "log filesize limit must be at least 1MB"},
        {[](std::int32_t v) { logger::instance()->set_max_logfiles_per_process(v); },
         "max logfiles must be at least 1"},
    };
    for (const auto& c : cases) {
        for (std::int32_t bad : {0, -1}) {
            try {
                c.set(bad);
                ADD_FAILURE() << "no exception for " << bad;
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
    }
    EXPECT_EQ(Log()->get_max_filesize(), 15);
    EXPECT_EQ(Log()->get_max_logfiles_per_process(), 10);
    EXPECT_TRUE(TakeLogTexts(Part::Full).empty());
}

TEST_F(LoggerTest, FileSizeIsSetInWholeMegabytes) {
    StartWithSink(0x4);
    EXPECT_EQ(Log()->get_max_filesize(), 15);  // 0xF00000 bytes
    Log()->set_max_filesize(20);
    EXPECT_EQ(Log()->get_max_filesize(), 20);
    Log()->set_max_filesize(4096);  // 4 GB does not overflow
    EXPECT_EQ(Log()->get_max_filesize(), 4096);
    Log()->set_max_logfiles_per_process(3);
    EXPECT_EQ(Log()->get_max_logfiles_per_process(), 3);
}

struct BannerCase {
    const char* message;
    std::uint64_t banner_level;
    void (*change)();
};

// Each setter writes the banner naming it at its level, and only on change.
TEST_F(LoggerTest, SettersWriteBannerOnChangeOnly) {
    const BannerCase cases[] = {
        {"property change [set_log_options]", 0x1,
         [] { logger::instance()->set_log_options(logger::option_console); }},
        {"property change [set_max_logfiles_per_process]", 0x1,
         [] { logger::instance()->set_max_logfiles_per_process(4); }},
        {"property change [set_max_filesize]", 0x1,
         [] { logger::instance()->set_max_filesize(2); }},
        {"property change [add_include_filter]", 0x1,
         [] { logger::instance()->add_include_filter("x"); }},
        {"property change [add_exclude_filter]", 0x1,
         [] { logger::instance()->add_exclude_filter("y"); }},
        {"property change [clear_include_filters]", 0x1,
         [] { logger::instance()->clear_include_filters(); }},
        {"property change [clear_exclude_filters]", 0x1,
         [] { logger::instance()->clear_exclude_filters(); }},
        {"property change [set_log_levels]", 0x1, [] { logger::instance()->set_log_levels(0x3); }},
    };
    StartWithSink(0x1);
    ::testing::internal::CaptureStdout();  // option 0x2 writes to the console
    for (const auto& c : cases) {
        c.change();
        auto lines = TakeLog();
        ASSERT_EQ(lines.size(), 1u) << c.message;
        EXPECT_EQ(lines[0].level, c.banner_level) << c.message;
        EXPECT_TRUE(Contains(lines[0].full, std::string("ZV Logger initialized from ") + c.message +
                                                " with the following settings:"))
            << lines[0].full;
        c.change();  // same value again
        EXPECT_TRUE(TakeLog().empty()) << c.message;
    }
    ::testing::internal::GetCapturedStdout();
}

TEST_F(LoggerTest, VerboseBannersNeedVerboseMask) {
    StartWithSink(0x4);
    Log()->set_max_filesize(2);
    Log()->set_max_logfiles_per_process(2);
    Log()->add_include_filter("[");
    EXPECT_TRUE(TakeLog().empty());

    // A banner states settings: at INFO (0x1C) it reads as information, and
    // a watch for the first error does not take it.
    Log()->watch_first_error();
    Log()->set_log_levels(0x1C);
    auto lines = TakeLog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Contains(lines[0].full,
                         "[INFO] ZV Logger initialized from property change "
                         "[set_log_levels]"))
        << lines[0].full;
    EXPECT_EQ(lines[0].level, static_cast<std::uint64_t>(logger::info));
    EXPECT_EQ(Log()->take_first_error(), "");
}

TEST_F(LoggerTest, NoBannerBeforeInitialize) {
    Log()->set_log_callback(&zvtest::LogSink, true);
    Log()->set_enabled(true);
    Log()->set_log_levels(0x1);
    Log()->set_max_filesize(3);
    EXPECT_EQ(Log()->get_max_filesize(), 3);
    EXPECT_TRUE(TakeLog().empty());
    // Ordinary lines are logged all the same.
    Log()->log_message(logger::info, "line", false);
    EXPECT_EQ(TakeLog().size(), 1u);
}

TEST_F(LoggerTest, InitializeWithNameOnlyLeavesLoggingOff) {
    auto* console = ywCore::DebugConsole::instance();
    console->SetEnabled(true);
    ::testing::internal::CaptureStdout();
    Log()->initialize("logger_tests");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Contains(out,
                         "logger::initialize - filename only, enabled [0], level [4], "
                         "options [0]\n"))
        << out;
    EXPECT_FALSE(Log()->is_enabled());
    EXPECT_EQ(Log()->get_base_filename(), "logger_tests");
    EXPECT_EQ(Log()->get_process_base_filename(),
              "logger_tests." + std::to_string(Log()->get_process_id()));
}

TEST_F(LoggerTest, InitializeWithParametersSwitchesOnAndWritesBanner) {
    int notified = 0;
    Log()->add_enabled_callback([&notified] { ++notified; });
    Log()->set_log_callback(&zvtest::LogSink, true);
    auto* console = ywCore::DebugConsole::instance();
    console->SetEnabled(true);
    ::testing::internal::CaptureStdout();
    Log()->initialize(0x0, 0x1C, 2, 3, "logger_tests");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Contains(out,
                         "logger::initialize - with parameters, enabled [1], level [28], "
                         "options [0]\n"))
        << out;
    EXPECT_TRUE(Log()->is_enabled());
    EXPECT_EQ(Log()->get_log_levels(), 0x1Cu);
    EXPECT_EQ(Log()->get_max_filesize(), 2);
    EXPECT_EQ(Log()->get_max_logfiles_per_process(), 3);
    EXPECT_EQ(notified, 0);
    auto lines = TakeLog();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& banner = lines[0].full;
    EXPECT_TRUE(Contains(banner,
                         "[INFO] ZV Logger initialized from parameters (initialize) with the "
                         "following settings:\r\n"))
        << banner;
    EXPECT_EQ(banner.substr(banner.size() - 4), "\r\n\r\n");

    // Limits of 0 keep the stored ones.
    Log()->initialize(0x0, 0x4, 0, 0, "logger_tests");
    EXPECT_EQ(Log()->get_max_filesize(), 2);
    EXPECT_EQ(Log()->get_max_logfiles_per_process(), 3);
}

TEST_F(LoggerTest, EnabledCallbacksGetIdsAndRunOnChange) {
    StartWithSink(0x4);
    std::vector<int> calls;
    EXPECT_EQ(Log()->add_enabled_callback([&calls] { calls.push_back(1); }), 1);
    EXPECT_EQ(Log()->add_enabled_callback([&calls] { calls.push_back(2); }), 2);
    EXPECT_EQ(Log()->add_enabled_callback(nullptr), 3);  // empty entries are skipped

    Log()->set_log_levels(0x8);
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    Log()->set_log_levels(0x8);  // no change: nobody is told
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));

    Log()->remove_enabled_callback(1);
    Log()->remove_enabled_callback(99);
    calls.clear();
    Log()->set_enabled(false);
    Log()->set_enabled(false);
    EXPECT_EQ(calls, (std::vector<int>{2}));
}

TEST_F(LoggerTest, EnabledCallbacksRunWithoutTheLock) {
    StartWithSink(0x4);
    std::atomic<int> seen{0};
    // Another thread needs the logger's lock while the callback runs; it
    // would never finish if the callback were called under the lock.
    Log()->add_enabled_callback([&seen] {
        std::thread other([&seen] { seen = logger::instance()->get_max_logfiles_per_process(); });
        other.join();
    });
    Log()->set_log_levels(0x2);
    EXPECT_EQ(seen.load(), 10);
}

int g_sink_calls = 0;

void RecursiveSink(const char* text, std::uint64_t level, bool) {
    ++g_sink_calls;
    logger::instance()->log_message(level, text, false);
}

TEST_F(LoggerTest, EndlessSinkRecursionStopsAtFourthNesting) {
    StartWithSink(0x4, false);
    Log()->set_log_callback(&RecursiveSink, false);
    ywCore::DebugConsole::instance()->SetEnabled(true);
    g_sink_calls = 0;
    ::testing::internal::CaptureStdout();
    Log()->log_message(logger::info, "again", false);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_sink_calls, 3);
    EXPECT_EQ(out, "logger::write - Reentrance detected, ignored\r\n");

    // The logger stays usable.
    Log()->set_log_callback(&zvtest::LogSink, false);
    Log()->log_message(logger::info, "after", false);
    EXPECT_EQ(TakeLogTexts(Part::Full), (std::vector<std::string>{"after"}));
}

void OnceNestingSink(const char* text, std::uint64_t level, bool formatted) {
    zvtest::LogSink(text, level, formatted);
    if (std::string(text) == "outer") logger::instance()->log_message(level, "inner", false);
}

TEST_F(LoggerTest, SinkMayLogFromInside) {
    StartWithSink(0x4, false);
    Log()->set_log_callback(&OnceNestingSink, false);
    Log()->log_message(logger::info, "outer", false);
    EXPECT_EQ(TakeLogTexts(Part::Full), (std::vector<std::string>{"outer", "inner"}));
}

void ThrowingSink(const char*, std::uint64_t, bool) {
    throw std::runtime_error("sink broke");
}

TEST_F(LoggerTest, ExceptionOnWritePathIsReportedAndLineDropped) {
    StartWithSink(0x4, false);
    Log()->set_log_callback(&ThrowingSink, false);
    ywCore::DebugConsole::instance()->SetEnabled(true);
    ::testing::internal::CaptureStdout();
    EXPECT_NO_THROW(Log()->log_message(logger::info, "x", false));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Unexpected exception caught in logger::write - sink broke\r\n");

    Log()->set_log_callback(&zvtest::LogSink, false);
    Log()->log_message(logger::info, "still works", false);
    EXPECT_EQ(TakeLogTexts(Part::Full), (std::vector<std::string>{"still works"}));
}

TEST_F(LoggerTest, SwitchingOffStopsEverything) {
    StartWithSink(0x4);
    Log()->set_enabled(false);
    EXPECT_FALSE(Log()->is_enabled());
    Log()->log_message(logger::error, "nothing", true);
    EXPECT_TRUE(TakeLog().empty());
    Log()->set_enabled(true);
    // Switching on writes the banner at the mask, then lines flow again.
    auto lines = TakeLog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Contains(lines[0].full, "from property change [set_enabled]"));
}

// Reconfiguring the names on one thread must not make other threads' lines
// disappear: they wait for the lock and are then written.
TEST_F(LoggerTest, ReconfiguringKeepsOtherThreadsLines) {
    StartWithSink(0x4, false);
    constexpr int kLines = 2000;
    std::atomic<bool> done{false};
    std::thread writer([&done] {
        for (int i = 0; i < kLines; ++i) logger::instance()->log_message(logger::info, "w", false);
        done = true;
    });
    for (int i = 0; !done && i < 100000; ++i) {
        Log()->set_log_options(i % 2 ? std::uint64_t{logger::option_unique_names} : 0);
    }
    writer.join();
    EXPECT_EQ(TakeLogTexts(Part::Full).size(), static_cast<std::size_t>(kLines));
}

}  // namespace
