#include "core/threading/AttemptTimer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/threading/ResetEvents.h"
#include "log_capture.h"

namespace {

using ywCore::AttemptTimer;

const AttemptTimer::Settings_t kDefaults{1800, 2, 60};

class AttemptTimerTest : public ::testing::Test {
protected:
    void SetUp() override { zvtest::StartLogCapture(ywCore::logger::warning); }
    ywCore::manualresetevent m_stop;
};

TEST_F(AttemptTimerTest, DelaysGrowByTheMultiplierUpToTheMaximum) {
    // The defaults scaled down from seconds to milliseconds.
    AttemptTimer timer(m_stop.GetHandle(), {0.032, 2, 0.001});
    EXPECT_EQ(timer.GetAttempt(), 0);
    const std::vector<double> delays = {0.001, 0.002, 0.004, 0.008, 0.016, 0.032, 0.032};
    const std::vector<int> results = {2, 2, 2, 2, 2, 3, 3};
    for (std::size_t i = 0; i < delays.size(); ++i) {
        EXPECT_DOUBLE_EQ(timer.GetDelay(), i == 0 ? 0.0 : delays[i]);
        EXPECT_EQ(timer.wait(), results[i]) << "wait " << i + 1;
        EXPECT_EQ(timer.GetAttempt(), static_cast<int>(i) + 2);
    }
    EXPECT_TRUE(zvtest::CapturedLog().empty());
}

TEST_F(AttemptTimerTest, DefaultDelaysFollowTheDoublingSequence) {
    // The event is set, so no wait sleeps; the delays advance all the same.
    m_stop.set();
    AttemptTimer timer(m_stop.GetHandle(), kDefaults);
    EXPECT_DOUBLE_EQ(timer.start(), 60);
    const std::vector<double> next = {120, 240, 480, 960, 1800, 1800};
    for (double expected : next) {
        EXPECT_EQ(timer.wait(), 0);
        EXPECT_DOUBLE_EQ(timer.GetDelay(), expected);
    }
}

// A step runs the series of waits without waiting, and a reset starts it
// again; the event is never waited on.
TEST_F(AttemptTimerTest, StepsGiveTheDelaySeriesWithoutWaiting) {
    AttemptTimer timer(m_stop.GetHandle(), kDefaults);
    const std::vector<double> series = {60, 120, 240, 480, 960, 1800, 1800};
    for (double expected : series) EXPECT_DOUBLE_EQ(timer.step(), expected);
    timer.reset();
    EXPECT_DOUBLE_EQ(timer.step(), 60);
    EXPECT_DOUBLE_EQ(timer.GetDelay(), 120);
    EXPECT_TRUE(zvtest::CapturedLog().empty());
}

TEST_F(AttemptTimerTest, EventSetFromAnotherThreadEndsTheWaitAtOnce) {
    m_stop.set();
    AttemptTimer timer(m_stop.GetHandle(), kDefaults);
    EXPECT_EQ(timer.wait(), 0);
    EXPECT_EQ(timer.wait(), 0);
    m_stop.reset();
    zvtest::ClearLog();

    // The third wait would last 240 seconds.
    std::thread setter([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        m_stop.set();
    });
    EXPECT_EQ(timer.wait(), 0);
    setter.join();
    auto lines = zvtest::CapturedLog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ywCore::logger::warning);
    EXPECT_EQ(lines[0].text, "iteration [3], WaitForSingleObject returned [0]");
    EXPECT_DOUBLE_EQ(timer.GetDelay(), 480);
}

TEST_F(AttemptTimerTest, ResetStartsAgainWithTheFirstDelay) {
    m_stop.set();
    AttemptTimer timer(m_stop.GetHandle(), kDefaults);
    for (int i = 0; i < 3; ++i) timer.wait();
    timer.reset();
    EXPECT_EQ(timer.GetAttempt(), 0);
    zvtest::ClearLog();
    EXPECT_EQ(timer.wait(), 0);
    EXPECT_TRUE(zvtest::AnyLogContains("iteration [1], WaitForSingleObject returned [0]",
                                       zvtest::Part::Full));
    EXPECT_DOUBLE_EQ(timer.GetDelay(), 120);
}

TEST_F(AttemptTimerTest, ResultThreeOnlyAtTheMaximum) {
    struct Case {
        AttemptTimer::Settings_t settings;
        std::vector<int> results;
    };
    const Case cases[] = {
        // A first delay above the maximum: 2, then the maximum.
        {{0.001, 2, 0.002}, {2, 3, 3}},
        // Multiplier 1: the first delay every time.
        {{0.003, 1, 0.001}, {2, 2, 2}},
        {{0.001, 1, 0.001}, {3, 3, 3}},
        // Below one millisecond: only a test of the event.
        {{1, 2, 0.0004}, {2}},
    };
    for (const auto& c : cases) {
        AttemptTimer timer(m_stop.GetHandle(), c.settings);
        for (std::size_t i = 0; i < c.results.size(); ++i) {
            EXPECT_EQ(timer.wait(), c.results[i])
                << "first " << c.settings.firstRetryTime << " wait " << i + 1;
        }
    }
}

TEST_F(AttemptTimerTest, NullEventFailsAtOnceAndAdvances) {
    AttemptTimer timer(nullptr, kDefaults);
    EXPECT_EQ(timer.wait(), 1);
    EXPECT_EQ(timer.GetAttempt(), 2);
    EXPECT_DOUBLE_EQ(timer.GetDelay(), 120);
    EXPECT_TRUE(zvtest::AnyLogContains("iteration [1], WaitForSingleObject returned [4294967295]",
                                       zvtest::Part::Full));
}

}  // namespace
