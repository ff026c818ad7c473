// Include and exclude filters over the whole formatted line.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "core/logging/logger.h"
#include "log_capture.h"
#include "logger_test_support.h"

namespace {

using logger_test::LoggerTest;
using ywCore::logger;
using zvtest::Part;
using zvtest::TakeLogTexts;

struct FilterCase {
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    std::uint64_t level;
    std::string text;
    bool force;
    bool passes;
};

void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << "\"" << c.text << "\"" << (c.force ? " forced" : "") << " with " << c.include.size()
        << " include and " << c.exclude.size() << " exclude filters"
        << (c.passes ? " passes" : " dropped");
}

class FilterTest : public LoggerTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(FilterTest, LinePassesOrIsDropped) {
    const FilterCase& c = GetParam();
    StartWithSink(0x1);
    for (const auto& f : c.include) Log()->add_include_filter(f);
    for (const auto& f : c.exclude) Log()->add_exclude_filter(f);
    zvtest::ClearLog();
    Log()->log_message(c.level, c.text.c_str(), c.force);
    EXPECT_EQ(TakeLogTexts(Part::Full).size(), c.passes ? 1u : 0u) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Cases, FilterTest,
                         ::testing::Values(
                             // Case is ignored on both sides.
                             FilterCase{{}, {"heartbeat"}, 0x4, "sent Heartbeat now", false, false},
                             FilterCase{{}, {"HEARTBEAT"}, 0x4, "sent heartbeat now", false, false},
                             FilterCase{{}, {"heartbeat"}, 0x4, "sent ping now", false, true},
                             // A forced line passes every filter.
                             FilterCase{{}, {"heartbeat"}, 0x4, "sent Heartbeat now", true, true},
                             FilterCase{{"alpha"}, {}, 0x4, "neither", true, true},
                             // One include filter is enough.
                             FilterCase{
                                 {"alpha", "beta"}, {}, 0x4, "contains neither", false, false},
                             FilterCase{{"alpha", "beta"}, {}, 0x4, "contains BETA", false, true},
                             FilterCase{{"alpha", "beta"}, {}, 0x4, "alpha here", false, true},
                             // Exclude wins over include.
                             FilterCase{{"alpha"}, {"beta"}, 0x4, "alpha and beta", false, false},
                             // The prefix takes part: a tag selects by level.
                             FilterCase{{"[error]"}, {}, 0x10, "bad", false, true},
                             FilterCase{{"[ERROR]"}, {}, 0x8, "bad", false, false},
                             FilterCase{{}, {"[VERB]"}, 0x1, "chatty", false, false},
                             FilterCase{{}, {"[VERB]"}, 0x4, "chatty", false, true},
                             // The line end takes part too.
                             FilterCase{{"tail\r\n"}, {}, 0x4, "the tail", false, true}));

TEST_F(LoggerTest, ThreadFilterSelectsByThreadNumber) {
    StartWithSink(0x4);
    char tid[32];
    std::snprintf(tid, sizeof(tid), " TID: %4u ",
                  static_cast<unsigned>(static_cast<std::uint32_t>(::pthread_self())));
    Log()->add_include_filter(tid);
    Log()->log_message(logger::info, "mine", false);
    EXPECT_EQ(TakeLogTexts(Part::Full).size(), 1u);
    Log()->clear_include_filters();
    Log()->add_include_filter(" TID: nobody ");
    Log()->log_message(logger::info, "mine", false);
    EXPECT_TRUE(TakeLogTexts(Part::Full).empty());
}

TEST_F(LoggerTest, BannerPassesFiltersBecauseItIsForced) {
    StartWithSink(0x1);
    Log()->add_exclude_filter("ZV Logger");
    zvtest::ClearLog();
    Log()->set_max_filesize(3);  // banner at verbose
    const auto texts = TakeLogTexts(Part::Full);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("ZV Logger initialized from property change [set_max_filesize]"),
              std::string::npos);
}

TEST_F(LoggerTest, DuplicateFilterChangesNothing) {
    StartWithSink(0x1);
    Log()->add_include_filter("alpha");
    ASSERT_EQ(TakeLogTexts(Part::Full).size(), 1u);  // its banner
    Log()->add_include_filter("Alpha");
    Log()->add_include_filter("ALPHA");
    EXPECT_TRUE(TakeLogTexts(Part::Full).empty());
    Log()->add_exclude_filter("Alpha");  // the other list is separate
    EXPECT_EQ(TakeLogTexts(Part::Full).size(), 1u);
}

TEST_F(LoggerTest, ClearingFiltersLetsLinesThroughAndWritesBannerOnlyOnChange) {
    StartWithSink(0x1);
    Log()->add_include_filter("never");
    Log()->add_exclude_filter("drop");
    zvtest::ClearLog();
    Log()->log_message(logger::info, "drop me", false);
    EXPECT_TRUE(TakeLogTexts(Part::Full).empty());

    Log()->clear_include_filters();
    Log()->clear_exclude_filters();
    ASSERT_EQ(TakeLogTexts(Part::Full).size(), 2u);  // two banners
    Log()->clear_include_filters();
    Log()->clear_exclude_filters();
    EXPECT_TRUE(TakeLogTexts(Part::Full).empty());

    Log()->log_message(logger::info, "drop me", false);
    EXPECT_EQ(TakeLogTexts(Part::Full).size(), 1u);
}

}  // namespace
