// Rate-limited reports: loud once per 30-minute window per site, quiet in
// between, with separate windows for report lines and guard levels and a
// bounded cache of sites.
#include "AsyncRpcCommon/processors/SmartLogging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "log_capture.h"

namespace {

using ywAsyncRpcCommon::SmartLogging;
using zvtest::LogLine;

constexpr std::int64_t kMsNs = 1000LL * 1000;
constexpr std::int64_t kMinuteNs = 60LL * 1000 * kMsNs;
constexpr const char* kSite = "void Plugin::Poll()";

class SmartLoggingTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        SmartLogging::ResetForTests();
        logging()->SetClockForTests([this] { return nowNs.load(); });
    }
    void TearDown() override {
        SmartLogging::ResetForTests();
        FreshLogCaptureTest::TearDown();
    }

    static SmartLogging* logging() { return SmartLogging::instance(); }

    // The level at which one report of the site went out.
    std::uint64_t Report(const char* site, const std::string& text = "still failing") {
        zvtest::ClearLog();
        logging()->log(site, text);
        const std::vector<LogLine> lines = zvtest::LinesContaining(text);
        EXPECT_EQ(lines.size(), 1u) << site;
        return lines.empty() ? 0 : lines[0].level;
    }
    // The levels a guard got for the site: handled and added exceptions.
    std::uint64_t GuardLevel(const char* site) {
        se_exception_initializer guard;
        guard.SetLogLevel(0x10, true);
        logging()->adjustLogLevel(site, guard);
        // The add level shows in the line the guard writes for an entry.
        zvtest::ClearLog();
        guard.add(se_exception_initializer::se_exception_info(7, "added entry", "added entry"),
                  true);
        const std::vector<LogLine> added = zvtest::LinesContaining("added entry");
        EXPECT_EQ(added.size(), 1u);
        if (!added.empty()) {
            EXPECT_EQ(added[0].level, static_cast<std::uint64_t>(guard.GetLogLevel()));
        }
        return static_cast<std::uint64_t>(guard.GetLogLevel());
    }

    std::atomic<std::int64_t> nowNs{5 * kMinuteNs};
};

constexpr std::uint64_t kError = ywCore::logger::error;
constexpr std::uint64_t kWarning = ywCore::logger::warning;
constexpr std::uint64_t kVerbose = ywCore::logger::verbose;

TEST_F(SmartLoggingTest, ReportIsLoudOncePerWindowAndExactlyThirtyMinutesIsStillInside) {
    struct Step {
        std::int64_t atNs;  // after the first report
        std::uint64_t level;
    };
    const Step steps[] = {
        {0, kError},                   // first report
        {10 * kMinuteNs, kVerbose},    // within the window
        {30 * kMinuteNs, kVerbose},    // exactly 1800000 ms: still quiet
        {30 * kMinuteNs + 1, kError},  // past it: loud, window restarts
        {60 * kMinuteNs, kVerbose},    // 30 minutes after the restart
        {60 * kMinuteNs + 2, kError},
    };
    const std::int64_t start = nowNs.load();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.atNs);
        nowNs = start + step.atNs;
        EXPECT_EQ(Report(kSite), step.level);
    }
    // The line carries the caller's site, not this object's.
    zvtest::ClearLog();
    logging()->log(kSite, "site text");
    ASSERT_EQ(zvtest::LinesContaining("site text").size(), 1u);
    EXPECT_EQ(zvtest::LinesContaining("site text")[0].full, std::string(kSite) + " - site text");
}

TEST_F(SmartLoggingTest, QuietReportsDoNotMoveTheWindow) {
    std::vector<int> loud;
    const std::int64_t start = nowNs.load();
    for (int minute = 0; minute <= 93; ++minute) {
        nowNs = start + minute * kMinuteNs;
        if (Report(kSite) == kError) loud.push_back(minute);
    }
    EXPECT_EQ(loud, (std::vector<int>{0, 31, 62, 93}));
}

TEST_F(SmartLoggingTest, LinesAndGuardLevelsKeepSeparateWindowsAndSitesDifferByCase) {
    // A loud line does not make the site's guard quiet, nor the reverse.
    EXPECT_EQ(Report(kSite), kError);
    EXPECT_EQ(GuardLevel(kSite), kWarning);
    EXPECT_EQ(GuardLevel(kSite), kVerbose);
    EXPECT_EQ(Report(kSite), kVerbose);
    EXPECT_EQ(GuardLevel("void Other::Site()"), kWarning);

    // Letter case makes another site.
    EXPECT_EQ(Report("void plugin::poll()"), kError);
    EXPECT_EQ(Report("VOID PLUGIN::POLL()"), kError);
    EXPECT_EQ(Report(kSite), kVerbose);

    // The guard's window expires like the line's.
    nowNs += 30 * kMinuteNs;
    EXPECT_EQ(GuardLevel(kSite), kVerbose);
    nowNs += 1;
    EXPECT_EQ(GuardLevel(kSite), kWarning);
}

TEST_F(SmartLoggingTest, HundredAndFirstSiteTrimsTheElevenEarliestOfThatCache) {
    std::vector<std::string> sites;
    for (int i = 0; i < 101; ++i) sites.push_back("void Site" + std::to_string(i) + "()");
    for (const bool lines : {true, false}) {
        SCOPED_TRACE(lines ? "report lines" : "guard levels");
        SmartLogging::ResetForTests();
        logging()->SetClockForTests([this] { return nowNs.load(); });
        const char* cacheName = lines ? "_lastLogResult" : "_lastLogLevelResult";
        const auto use = [&](const std::string& site) {
            return lines ? Report(site.c_str(), "report of " + site) == kError
                         : GuardLevel(site.c_str()) == kWarning;
        };
        for (int i = 0; i < 100; ++i) EXPECT_TRUE(use(sites[i]));
        EXPECT_FALSE(zvtest::AnyLogContains("performing cleanup"));

        zvtest::ClearLog();
        const std::string last = sites[100];
        if (lines) {
            logging()->log(last.c_str(), "report of " + last);
        } else {
            se_exception_initializer guard;
            logging()->adjustLogLevel(last.c_str(), guard);
        }
        const std::vector<std::string> expected = {
            std::string("performing cleanup of ") + cacheName, "actual size before cleanup, [101]",
            "actual size after cleanup, [90]"};
        std::vector<std::string> cleanup;
        for (const auto& text : zvtest::LogTexts()) {
            if (text.rfind("performing", 0) == 0 || text.rfind("actual size", 0) == 0) {
                cleanup.push_back(text);
            }
        }
        EXPECT_EQ(cleanup, expected);

        // Site 11 and the newest stayed and are quiet; sites 0 to 10 left
        // and are loud again (two of them, so that no new trim follows).
        EXPECT_FALSE(use(sites[11]));
        EXPECT_FALSE(use(sites[99]));
        EXPECT_FALSE(use(sites[100]));
        EXPECT_TRUE(use(sites[0]));
        EXPECT_TRUE(use(sites[10]));
        EXPECT_FALSE(use(sites[12]));
    }
}

TEST_F(SmartLoggingTest, RemoveAllExpiredTakesFromTheFrontAndReportsAnEmptyCache) {
    struct Case {
        std::size_t entries;
        std::uint64_t percent;
        std::size_t left;
        bool broken;
    };
    const Case cases[] = {
        {101, 10, 90, false},  // 10 + 1
        {9, 10, 8, false},     // 0 + 1
        {20, 50, 9, false},    // 10 + 1
        {3, 100, 0, true},     // 3 + 1: the fourth removal finds it empty
        {0, 10, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entries);
        SmartLogging::LastLogResult_t cache;
        for (std::size_t i = 0; i < c.entries; ++i) {
            cache.push_back(
                SmartLogging::Entry_t{"site" + std::to_string(i), static_cast<std::int64_t>(i)});
        }
        zvtest::ClearLog();
        SmartLogging::removeAllExpired(cache, c.percent);
        ASSERT_EQ(cache.size(), c.left);
        if (c.left != 0) {
            EXPECT_EQ(cache.front().site, "site" + std::to_string(c.entries - c.left));
        }
        const auto broken =
            zvtest::LinesContaining("broken cache or race condition while cleaning up.");
        EXPECT_EQ(broken.size(), c.broken ? 1u : 0u);
        if (!broken.empty()) {
            EXPECT_EQ(broken[0].level, kError);
        }
        EXPECT_TRUE(
            zvtest::AnyLogContains("actual size after cleanup, [" + std::to_string(c.left) + "]"));
    }
}

}  // namespace
