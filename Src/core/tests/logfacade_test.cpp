#include "core/logging/logfacade.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/logging/logger.h"
#include "log_capture.h"
#include "logfacade_capture.h"

namespace {

using zv::logger::GetLogger;

TEST(LogFacade, OneFacadePerProcessStartingSilent) {
    auto first = GetLogger();
    auto second = GetLogger();
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(first->level.load(), 0);
    EXPECT_EQ(first->sink.load(), nullptr);
    first->log(50, "dropped");  // no sink: no effect
}

TEST(LogFacade, LogSitesTestTheLevelButDirectLogReachesTheSink) {
    auto facade = GetLogger();
    capture_test::StartFacadeCapture(0);
    int formatted = 0;
    auto count = [&formatted]() {
        ++formatted;
        return "x";
    };
    ZV_FACADE_LOG(facade, 50) << count();
    EXPECT_EQ(formatted, 0);
    EXPECT_TRUE(zvtest::CapturedLog().empty());

    facade->log(100, "direct");
    auto lines = zvtest::CapturedLog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 100u);
    EXPECT_EQ(lines[0].full, "direct");

    capture_test::StartFacadeCapture(150);
    ZV_FACADE_LOG(facade, 175) << count();
    ZV_FACADE_LOG(facade, 150) << "message " << 7;
    EXPECT_EQ(formatted, 0);
    lines = zvtest::CapturedLog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 150u);
    EXPECT_EQ(lines[0].text, "message 7");
    // The text starts with the calling function's signature.
    EXPECT_NE(lines[0].full.find("TestBody() - message 7"), std::string::npos) << lines[0].full;
}

struct MaskCase {
    bool enabled;
    std::uint64_t mask;
    int level;
};

class LogFacadeLevel : public ::testing::TestWithParam<MaskCase> {};

TEST_P(LogFacadeLevel, FollowsTheLowestBitOfTheLoggerMask) {
    const MaskCase c = GetParam();
    auto* log = ywCore::logger::instance();
    log->initialize(0, c.mask, 0, 0, "facade_tests");
    log->set_enabled(c.enabled);
    AttachLogFacade();
    EXPECT_EQ(GetLogger()->level.load(), c.level);
    EXPECT_EQ(GetLogger()->sink.load(), &LogFacadeSink);
}

INSTANTIATE_TEST_SUITE_P(Masks, LogFacadeLevel,
                         ::testing::Values(MaskCase{true, 0x1, 200}, MaskCase{true, 0x2, 175},
                                           MaskCase{true, 0x4, 150}, MaskCase{true, 0x8, 100},
                                           MaskCase{true, 0x10, 50}, MaskCase{true, 0x0, 0},
                                           MaskCase{true, 0x6, 175}, MaskCase{true, 0x18, 100},
                                           MaskCase{false, 0x1, 0}));

TEST(LogFacadeWiring, LevelChangesThroughTheEnabledCallbacks) {
    auto* log = ywCore::logger::instance();
    log->initialize(0, 0x4, 0, 0, "facade_tests");
    AttachLogFacade();
    auto facade = GetLogger();
    ASSERT_EQ(facade->level.load(), 150);

    log->set_log_levels(0x1);
    EXPECT_EQ(facade->level.load(), 200);
    log->set_log_levels(0x10);
    EXPECT_EQ(facade->level.load(), 50);
    log->set_enabled(false);
    EXPECT_EQ(facade->level.load(), 0);
    log->set_enabled(true);
    EXPECT_EQ(facade->level.load(), 50);

    // initialize does not call the callbacks: the facade keeps its level until
    // the next change of level or switch.
    log->initialize(0, 0x2, 0, 0, "facade_tests");
    EXPECT_EQ(facade->level.load(), 50);
    log->set_log_levels(0x8);
    EXPECT_EQ(facade->level.load(), 100);
}

TEST(LogFacadeWiring, RefreshOfAGoneFacadeDoesNothing) {
    std::weak_ptr<zv::logger::Logger> gone;
    {
        auto temporary = std::make_shared<zv::logger::Logger>();
        gone = temporary;
    }
    RefreshLogFacadeLevel(gone);  // must not touch anything

    auto alive = std::make_shared<zv::logger::Logger>();
    ywCore::logger::instance()->initialize(0, 0x8, 0, 0, "facade_tests");
    RefreshLogFacadeLevel(alive);
    EXPECT_EQ(alive->level.load(), 100);
}

TEST(LogFacadeWiring, SinkMapsNumericLevelsToLoggerBits) {
    zvtest::StartLogCapture(ywCore::logger::verbose);
    struct Case {
        int level;
        std::uint64_t bit;  // 0: dropped
    };
    const Case cases[] = {{0, 0},     {49, 0},    {50, 0x10}, {99, 0x10}, {100, 0x8}, {149, 0x8},
                          {150, 0x4}, {174, 0x4}, {175, 0x2}, {199, 0x2}, {200, 0x1}, {500, 0x1}};
    for (const auto& c : cases) {
        zvtest::ClearLog();
        LogFacadeSink(c.level, "facade text " + std::to_string(c.level));
        auto lines =
            zvtest::LinesContaining("facade text " + std::to_string(c.level), zvtest::Part::Full);
        if (c.bit == 0) {
            EXPECT_TRUE(lines.empty()) << c.level;
        } else {
            ASSERT_EQ(lines.size(), 1u) << c.level;
            EXPECT_EQ(lines[0].level, c.bit) << c.level;
            EXPECT_EQ(lines[0].full, "facade text " + std::to_string(c.level));
        }
    }
}

TEST(LogFacadeWiring, MessagesPassTheProcessLoggerLevelTest) {
    zvtest::StartLogCapture(ywCore::logger::warning);
    AttachLogFacade();
    auto facade = GetLogger();
    ZV_FACADE_LOG(facade, 100) << "warned";
    ZV_FACADE_LOG(facade, 150) << "informed";
    EXPECT_EQ(zvtest::LinesContaining(" - warned", zvtest::Part::Full).size(), 1u);
    EXPECT_TRUE(zvtest::LinesContaining("informed", zvtest::Part::Full).empty());
}

}  // namespace
