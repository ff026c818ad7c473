// The plug-in API's log facade: numeric levels over the process logger's
// mask, and the callbacks told of its changes.
#include "plugin-api/Logger.h"

#include <gtest/gtest.h>

#include <vector>

#include "log_capture.h"

namespace {

TEST(PluginLogger, LevelIsTheMostVerboseBitOfTheMask) {
    zvtest::StartLogCapture(0x1F);
    const std::pair<std::uint64_t, int> rows[] = {
        {0x1F, 200}, {0x1E, 175}, {0x1C, 150}, {0x0C, 150}, {0x18, 100}, {0x10, 50}, {0, 0},
    };
    zv::agent::Logger logger;
    for (const auto& row : rows) {
        ywCore::logger::instance()->set_log_levels(row.first);
        EXPECT_EQ(row.second, logger.GetLevel()) << std::hex << row.first;
    }
    ywCore::logger::instance()->set_log_levels(0x1F);
    ywCore::logger::instance()->set_enabled(false);
    EXPECT_EQ(0, logger.GetLevel());
    EXPECT_FALSE(logger.IsLevelEnabled(50));
}

TEST(PluginLogger, NumericLevelsWriteAtTheirBit) {
    zvtest::StartLogCapture(0x0C);
    zv::agent::Logger logger;
    EXPECT_EQ(150, logger.GetLevel());
    const std::pair<int, bool> enabled[] = {{49, false}, {50, true},  {100, true},  {149, true},
                                            {150, true}, {174, true}, {175, false}, {200, false}};
    for (const auto& row : enabled) {
        EXPECT_EQ(row.second, logger.IsLevelEnabled(row.first)) << row.first;
        EXPECT_EQ(row.second, logger.IsEnabled(row.first)) << row.first;
    }
    for (int level : {0, 49, 50, 120, 160, 175, 250}) {
        logger.Log(level, "line at " + std::to_string(level));
    }
    const std::pair<int, std::uint64_t> written[] = {
        {50, ywCore::logger::error}, {120, ywCore::logger::warning}, {160, ywCore::logger::info}};
    std::size_t count = 0;
    for (const auto& line : zvtest::CapturedLog()) {
        if (line.full.rfind("line at ", 0) == 0) ++count;
    }
    EXPECT_EQ(3u, count);
    for (const auto& row : written) {
        const auto lines = zvtest::LinesContaining("line at " + std::to_string(row.first));
        ASSERT_EQ(1u, lines.size()) << row.first;
        EXPECT_EQ(row.second, lines[0].level) << row.first;
    }
}

TEST(PluginLogger, CallbacksSeeEachChangeUntilTheLoggerGoes) {
    zvtest::StartLogCapture(0x1F);
    std::vector<int> first;
    std::vector<int> second;
    {
        zv::agent::Logger logger;
        EXPECT_EQ(0, logger.AddLevelCallback([&](int level) { first.push_back(level); }));
        EXPECT_EQ(1, logger.AddLevelCallback([&](int level) { second.push_back(level); }));
        ywCore::logger::instance()->set_enabled(false);
        ywCore::logger::instance()->set_log_levels(0x0C);
        ywCore::logger::instance()->set_enabled(true);
    }
    ywCore::logger::instance()->set_log_levels(0x1F);
    EXPECT_EQ((std::vector<int>{0, 0, 150}), first);
    EXPECT_EQ(first, second);
}

}  // namespace
