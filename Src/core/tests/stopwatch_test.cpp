#include "core/threading/Stopwatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include "event_test_support.h"
#include "log_capture.h"
#include "wait_until.h"

namespace {

using ywCore::BestResStopwatch;
using ywCore::CountdownTimer_t;
using ywCore::HighResStopwatch;
using ywCore::IStopwatch;
using ywCore::LowResStopwatch;

// Sleeps until the stopwatch shows at least the given ticks; keeps the test
// short without relying on the length of a sleep.
void WaitForTicks(const IStopwatch& sw, std::uint64_t ticks) {
    while (sw.GetElapsedTicks() < ticks) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

template <class T>
class StopwatchTest : public ::testing::Test {};

using StopwatchTypes = ::testing::Types<HighResStopwatch, LowResStopwatch, BestResStopwatch>;
TYPED_TEST_SUITE(StopwatchTest, StopwatchTypes);

TYPED_TEST(StopwatchTest, NeverStartedReportsZero) {
    TypeParam sw;
    EXPECT_FALSE(sw.IsRunning());
    EXPECT_EQ(sw.GetElapsedTicks(), 0u);
    EXPECT_EQ(sw.GetElapsedSeconds(), 0.0);
    sw.Stop();  // stopping a stopped stopwatch changes nothing
    EXPECT_EQ(sw.GetElapsedTicks(), 0u);
}

TYPED_TEST(StopwatchTest, StopFreezesElapsedAndStartCountsAgainFromZero) {
    TypeParam sw(true);
    ASSERT_TRUE(sw.IsRunning());
    const std::uint64_t tenMs = sw.SecondsToTicks(0.010);
    WaitForTicks(sw, tenMs);
    sw.Stop();
    EXPECT_FALSE(sw.IsRunning());
    const std::uint64_t frozen = sw.GetElapsedTicks();
    EXPECT_GE(frozen, tenMs);
    EXPECT_NEAR(sw.GetElapsedSeconds(), sw.TicksToSeconds(frozen), 1e-12);

    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    EXPECT_EQ(sw.GetElapsedTicks(), frozen);

    sw.Start();
    EXPECT_TRUE(sw.IsRunning());
    EXPECT_LT(sw.GetElapsedTicks(), frozen);
}

TYPED_TEST(StopwatchTest, StartWhileRunningKeepsTheFirstStart) {
    TypeParam sw(true);
    const std::uint64_t fiveMs = sw.SecondsToTicks(0.005);
    WaitForTicks(sw, fiveMs);
    sw.Start();
    EXPECT_GE(sw.GetElapsedTicks(), fiveMs);
}

TYPED_TEST(StopwatchTest, CloneCopiesReadingsAndIsIndependent) {
    TypeParam sw(true);
    WaitForTicks(sw, sw.SecondsToTicks(0.002));
    sw.Stop();
    std::unique_ptr<IStopwatch> copy(sw.Clone());
    EXPECT_FALSE(copy->IsRunning());
    EXPECT_EQ(copy->GetElapsedTicks(), sw.GetElapsedTicks());
    copy->Start();
    EXPECT_TRUE(copy->IsRunning());
    EXPECT_FALSE(sw.IsRunning());
}

// A reader on another thread sees either the state before a Start or Stop or
// the state after it, never a mix: no reading can exceed the time passed
// since an older stopwatch of the same kind was started.
TYPED_TEST(StopwatchTest, ReadingsStayWholeWhileAnotherThreadStartsAndStops) {
    constexpr int kCycles = 20000;
    const TypeParam sinceTestStart(true);
    TypeParam sw;
    std::atomic<bool> sawRunning{false};
    std::atomic<bool> done{false};
    std::atomic<long> beyondBound{0};
    {
        event_test::Threads reader([&] { done = true; });
        reader.Start([&] {
            while (!done.load()) {
                const std::uint64_t reading = sw.GetElapsedTicks();
                const bool running = sw.IsRunning();
                if (reading > sinceTestStart.GetElapsedTicks()) beyondBound++;
                if (running) sawRunning = true;
            }
        });
        // The reader is under way before the cycles count: it has seen the
        // watch running (a loaded machine may not schedule it for a while).
        sw.Start();
        ASSERT_TRUE(zvtest::WaitUntil([&] { return sawRunning.load(); }));
        sw.Stop();
        for (int i = 0; i < kCycles; ++i) {
            sw.Start();
            sw.Stop();
        }
    }
    EXPECT_EQ(beyondBound.load(), 0);
    EXPECT_LE(sw.GetElapsedTicks(), sinceTestStart.GetElapsedTicks());
}

TEST(StopwatchConversions, TicksAndSecondsPerResolution) {
    HighResStopwatch high;
    LowResStopwatch low;
    BestResStopwatch best;
    EXPECT_EQ(high.SecondsToTicks(1.5), 1500000u);
    EXPECT_EQ(low.SecondsToTicks(1.5), 1500u);
    EXPECT_EQ(best.SecondsToTicks(1.5), 1500000u);
    EXPECT_DOUBLE_EQ(high.TicksToSeconds(1), 0.000001);
    EXPECT_DOUBLE_EQ(low.TicksToSeconds(1), 0.001);
    EXPECT_TRUE(high.IsHighResolution());
    EXPECT_FALSE(low.IsHighResolution());
    EXPECT_TRUE(best.IsHighResolution());

    // Large tick counts are unsigned, never negative.
    const std::uint64_t big = 0x8000000000000000ULL;
    EXPECT_GT(high.TicksToSeconds(big), 0.0);
    EXPECT_EQ(high.SecondsToTicks(high.TicksToSeconds(big)), big);
}

TEST(StopwatchConversions, OutOfRangeSecondsSaturate) {
    HighResStopwatch sw;
    EXPECT_EQ(sw.SecondsToTicks(-1.0), 0u);
    EXPECT_EQ(sw.SecondsToTicks(std::nan("")), 0u);
    EXPECT_EQ(sw.SecondsToTicks(1e300), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(sw.SecondsToTicks(std::numeric_limits<double>::infinity()),
              std::numeric_limits<std::uint64_t>::max());
}

TEST(BestResStopwatch, CloneIsTheInnerHighResolutionStopwatch) {
    BestResStopwatch sw(true);
    std::unique_ptr<IStopwatch> clone(sw.Clone());
    EXPECT_NE(dynamic_cast<HighResStopwatch*>(clone.get()), nullptr);
    EXPECT_TRUE(clone->IsRunning());
}

TEST(BestResStopwatch, CopiesOwnTheirOwnInnerStopwatch) {
    BestResStopwatch original(true);
    BestResStopwatch copy(original);
    copy.Stop();
    EXPECT_TRUE(original.IsRunning());
    EXPECT_FALSE(copy.IsRunning());

    BestResStopwatch assigned;
    assigned = original;
    assigned = assigned;  // self-assignment keeps the stopwatch
    EXPECT_TRUE(assigned.IsRunning());
    original.Stop();
    EXPECT_TRUE(assigned.IsRunning());
    EXPECT_EQ(original.Elapsed(), original.GetElapsedSeconds());
}

TEST(CountdownTimer, FreshCountdownReportsAtMostItsTotal) {
    CountdownTimer_t timer(DWORD{1000});
    const DWORD left = timer.GetRemainingMs(0);
    EXPECT_LE(left, 1000u);
    EXPECT_GT(left, 500u);
    EXPECT_DOUBLE_EQ(timer.GetTotalSeconds(), 1.0);
}

TEST(CountdownTimer, MinimumWinsEvenWhenTimeIsLeft) {
    CountdownTimer_t timer(5.0);
    EXPECT_EQ(timer.GetRemainingSeconds(10.0), 10.0);
    EXPECT_EQ(timer.GetRemainingMs(10000), 10000u);
}

TEST(CountdownTimer, ExpiredCountdownNeverFallsBelowItsMinimum) {
    CountdownTimer_t timer(0.002);
    while (timer.GetElapsedSeconds() < 0.003) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(timer.GetRemainingMs(0), 0u);
    EXPECT_EQ(timer.GetRemainingSeconds(0.0), 0.0);
    // Every minimum comes back exactly, including those whose scaling to
    // seconds and back loses a fraction.
    for (DWORD minimum = 1; minimum <= 20000; ++minimum) {
        ASSERT_EQ(timer.GetRemainingMs(minimum), minimum) << minimum;
    }
    const DWORD huge[] = {INFINITE, 0x100000000UL, 0x7FFFFFFFFFFFFFFFUL, DWORD_ALL_BITS};
    for (DWORD minimum : huge) EXPECT_GE(timer.GetRemainingMs(minimum), minimum) << minimum;
}

TEST(CountdownTimer, OnlyFFFFFFFFIsInfinite) {
    struct Case {
        DWORD ms;
        double total;
    };
    const Case cases[] = {
        {INFINITE, 316224000.0},
        {0xFFFFFFFEUL, 4294967.294},
        {0x100000000UL, 4294967.296},
        {0, 0.0},
    };
    for (const auto& c : cases) {
        CountdownTimer_t timer(c.ms);
        EXPECT_DOUBLE_EQ(timer.GetTotalSeconds(), c.total) << c.ms;
    }
    EXPECT_EQ(CountdownTimer_t::GetInfiniteSeconds(), 316224000.0);

    // The unlimited countdown reports a finite time-out of about ten years.
    CountdownTimer_t unlimited(INFINITE);
    const DWORD left = unlimited.GetRemainingMs(0);
    EXPECT_NE(left, INFINITE);
    EXPECT_LE(left, 316224000000UL);
    EXPECT_GT(left, 316223990000UL);
}

// A countdown from just above INFINITE passes that value on its way down; no
// reading may be it, or a caller would wait without limit. The readings are
// sampled: a sweep that a busy machine carried past the millisecond of
// INFINITE without a reading inside it is made again.
TEST(CountdownTimer, ReadingsCrossingInfiniteStayFinite) {
    const auto ms = [](double seconds) { return static_cast<DWORD>(seconds * 1000.0); };
    bool boundaryRead = false;
    const BestResStopwatch deadline(true);
    while (!boundaryRead && deadline.Elapsed() < 10.0) {
        CountdownTimer_t timer(DWORD{INFINITE + 2});
        for (;;) {
            const double before = timer.GetRemainingSeconds(0.0);
            const DWORD reading = timer.GetRemainingMs(0);
            const double after = timer.GetRemainingSeconds(0.0);
            ASSERT_NE(reading, INFINITE);
            // Both neighbours in that millisecond: so was the reading.
            if (ms(before) == INFINITE && ms(after) == INFINITE) {
                EXPECT_EQ(reading, INFINITE - 1);
                boundaryRead = true;
            }
            if (ms(after) < INFINITE - 1) break;
        }
    }
    EXPECT_TRUE(boundaryRead);
    // The floor of a caller still holds, INFINITE included.
    CountdownTimer_t expired(0.0);
    EXPECT_EQ(expired.GetRemainingMs(INFINITE), INFINITE);
}

TEST(CountdownTimer, ConstructorsLogTheirTotalsAtVerboseLevel) {
    zvtest::StartLogCapture(ywCore::logger::verbose);
    CountdownTimer_t unlimited(INFINITE);
    CountdownTimer_t seconds(2.5);
    const auto lines = zvtest::CapturedLog();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, ywCore::logger::verbose);
    EXPECT_EQ(lines[0].text, "Total_ms [4294967295], Total [3.16224e+08] second(s).");
    EXPECT_NE(lines[0].full.find("CountdownTimer_t"), std::string::npos);
    EXPECT_EQ(lines[1].text, "Total_s [2.5], Total [2.5] second(s).");

    // Above verbose nothing is written.
    zvtest::StartLogCapture(ywCore::logger::info);
    CountdownTimer_t quiet(DWORD{10});
    EXPECT_TRUE(zvtest::LinesContaining("Total_ms").empty());
}

}  // namespace
