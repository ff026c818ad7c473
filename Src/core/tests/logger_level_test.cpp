// Level test, effective level, level names and the console sink.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "core/logging/logger.h"
#include "core/logging/logsite.h"
#include "log_capture.h"
#include "logger_test_support.h"

namespace {

using logger_test::LoggerTest;
using ywCore::logger;
using zvtest::TakeLog;

struct LevelCase {
    std::uint64_t mask;
    std::uint64_t level;
    bool passes;
};

void PrintTo(const LevelCase& c, std::ostream* os) {
    *os << "mask 0x" << std::hex << c.mask << " level 0x" << c.level
        << (c.passes ? " passes" : " dropped");
}

class LevelTest : public LoggerTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LevelTest, MaskLowestBitIsThreshold) {
    const LevelCase c = GetParam();
    StartWithSink(c.mask);
    EXPECT_EQ(logger::level_passes(c.level, c.mask), c.passes);
    EXPECT_EQ(Log()->is_level_enabled(c.level), c.passes);
    Log()->log_message(c.level, "message", false);
    EXPECT_EQ(TakeLog().size(), c.passes ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Masks, LevelTest,
    ::testing::Values(
        // 0x4 passes info, warning and error.
        LevelCase{0x4, 0x1, false}, LevelCase{0x4, 0x2, false}, LevelCase{0x4, 0x4, true},
        LevelCase{0x4, 0x8, true}, LevelCase{0x4, 0x10, true},
        // 0x2 passes all but verbose.
        LevelCase{0x2, 0x1, false}, LevelCase{0x2, 0x2, true}, LevelCase{0x2, 0x4, true},
        LevelCase{0x2, 0x8, true}, LevelCase{0x2, 0x10, true},
        // Any mask holding 0x1 passes everything.
        LevelCase{0x1, 0x1, true}, LevelCase{0x1, 0x10, true}, LevelCase{0x11, 0x2, true},
        LevelCase{0x10, 0x8, false}, LevelCase{0x10, 0x10, true}, LevelCase{0x8, 0x4, false},
        // A level of 0 and a mask of 0 never pass.
        LevelCase{0x1F, 0x0, false}, LevelCase{0x0, 0x10, false},
        // The banner is logged at the whole mask.
        LevelCase{0x1C, 0x1C, true}, LevelCase{0x4, 0x1F, true}));

TEST_F(LoggerTest, NothingPassesWhileLoggingIsOff) {
    Log()->initialize("logger_tests");
    EXPECT_FALSE(Log()->is_enabled());
    EXPECT_FALSE(Log()->is_level_enabled(logger::error));
    EXPECT_EQ(Log()->get_effective_level(logger::info), logger::info);

    Log()->set_log_callback(&zvtest::LogSink, false);
    Log()->log_message(logger::error, "dropped", true);
    EXPECT_TRUE(TakeLog().empty());

    Log()->set_enabled(true);
    Log()->log_message(logger::info, "kept", false);
    auto lines = TakeLog();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().full, "kept");
}

TEST_F(LoggerTest, EffectiveLevelFallsBackToMaskWhenOn) {
    StartWithSink(0x10);
    EXPECT_EQ(Log()->get_effective_level(logger::info), 0x10u);
    EXPECT_TRUE(Log()->is_level_enabled(Log()->get_effective_level(logger::info)));
    EXPECT_EQ(Log()->get_effective_level(logger::error), logger::error);

    Log()->set_log_levels(0);
    EXPECT_EQ(Log()->get_effective_level(logger::info), 0u);
    EXPECT_FALSE(Log()->is_level_enabled(Log()->get_effective_level(logger::info)));
}

TEST_F(LoggerTest, DisabledLogSiteEvaluatesNothing) {
    StartWithSink(0x4);
    int evaluated = 0;
    auto expensive = [&evaluated]() {
        ++evaluated;
        return std::string("value");
    };
    YW_LOG_VERBOSE << "value [" << expensive() << "]";
    YW_LOG_DEBUG << "value [" << expensive() << "]";
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(TakeLog().empty());

    YW_LOG_INFO << "value [" << expensive() << "]";
    EXPECT_EQ(evaluated, 1);
}

struct ParseCase {
    const char* name;
    bool found;
    bool enabled;
    std::uint64_t level;
};

TEST(LevelNames, ParseLog4NetLevelName) {
    const ParseCase cases[] = {
        {"off", true, false, 0xFFFFFFFF},
        {"OFF", true, false, 0xFFFFFFFF},
        {"verbose", true, true, 0x1},
        {"Debug", true, true, 0x2},
        {"ALL", true, true, 0x1},
        {"info", true, true, 0x4},
        {"WaRn", true, true, 0x8},
        {"ERROR", true, true, 0x10},
        {"FaTaL", true, true, 0x10},
        {"INFOX", false, false, 0},
        {"", false, false, 0},
        {"INF", false, false, 0},
    };
    for (const auto& c : cases) {
        bool enabled = true;
        std::uint64_t level = 0x1234;
        EXPECT_EQ(ywCore::ParseLog4NetLevelName(c.name, enabled, level), c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(enabled, c.enabled) << c.name;
            EXPECT_EQ(level, c.level) << c.name;
        } else {
            // Outputs stay untouched.
            EXPECT_TRUE(enabled) << c.name;
            EXPECT_EQ(level, 0x1234u) << c.name;
        }
    }
}

TEST(LevelNames, GetLog4NetLevelName) {
    const struct {
        bool enabled;
        std::uint64_t mask;
        const char* name;
    } cases[] = {
        {true, 0x1C, "INFO"}, {true, 0x3, "VERBOSE"}, {true, 0x2, "DEBUG"},
        {true, 0x8, "WARN"},  {true, 0x10, "ERROR"},  {true, 0x1F, "VERBOSE"},
        {false, 0x4, "OFF"},  {true, 0, "OFF"},       {true, 0x20, "OFF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ywCore::GetLog4NetLevelName(c.enabled, c.mask), c.name) << c.mask;
    }
}

TEST(LevelNames, GetLogLevelText) {
    const struct {
        std::uint64_t mask;
        const char* text;
    } cases[] = {
        {0x1D, "all"},          {0x1F, "all"},
        {0x1E, "debug"},        {0x0, ""},
        {0x1, "verbose"},       {0x4, "normal (info)"},
        {0xC, "normal (info)"}, {0x8, "warning"},
        {0x10, "error"},        {0x20, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ywCore::GetLogLevelText(c.mask), c.text) << c.mask;
}

TEST_F(LoggerTest, ConsoleWriteNeedsEnabledOrForce) {
    auto* console = ywCore::DebugConsole::instance();
    ::testing::internal::CaptureStdout();
    const bool unforced = console->Write("one\n", false);
    const bool forced = console->Write("two\n", true);
    const bool null_forced = console->Write(static_cast<const char*>(nullptr), true);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(unforced);
    EXPECT_TRUE(forced);
    EXPECT_FALSE(null_forced);
    // Written unchanged, no line end added.
    EXPECT_EQ(out, "two\n");
}

TEST_F(LoggerTest, ConsoleSetEnabledReturnsPreviousState) {
    auto* console = ywCore::DebugConsole::instance();
    EXPECT_FALSE(console->IsEnabled());
    EXPECT_FALSE(console->SetEnabled(true));
    EXPECT_TRUE(console->SetEnabled(true));
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(console->Write("shown", false));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "shown");
    EXPECT_TRUE(console->SetEnabled(false));
    EXPECT_FALSE(console->Write("hidden", false));
}

}  // namespace
