// The synchronous client loop's pauses: how long an idle pause lasts, that
// it grows with the time since data last moved, and which cycles skip it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "syncloop_test_support.h"

namespace {

using namespace synclooptest;
using zvtest::LinesContaining;

class SyncLoopPauseTest : public SyncLoopTest {};

TEST_F(SyncLoopPauseTest, AdjustSleepTimeoutFollowsTheElapsedTimeBetweenShortAndLong) {
    struct Case {
        double elapsedMs;
        DWORD expected;
    };
    const Case cases[] = {
        {0.0, 5000},  // nothing elapsed: the long poll, not the short one
        {-3.0, 5000},   {std::numeric_limits<double>::quiet_NaN(), 5000},
        {5000.0, 5000},              // at least the long poll
        {7000.0, 5000}, {0.5, 500},  // above 0, below the short poll: the short poll
        {499.9, 500},   {500.0, 500},
        {2500.0, 2500},  // in between: the elapsed whole milliseconds
        {1234.7, 1234}, {4999.0, 4999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.elapsedMs);
        EXPECT_EQ(loop->AdjustSleepTimeout_ms(5000, 500, c.elapsedMs), c.expected);
    }
    zvtest::ClearLog();
    loop->AdjustSleepTimeout_ms(5000, 500, 2500.0);
    const auto lines = LinesContaining("elapsedSinceDataSent");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "[ncalrpc:YWA1], elapsedSinceDataSent [2500] ms, Sleep [2500] ms");
    EXPECT_EQ(lines[0].level, ywCore::logger::verbose);
}

TEST_F(SyncLoopPauseTest, ShortPollIsATenthOfLongPollsAboveFiveSecondsAndNeverLonger) {
    struct ShortCase {
        std::int64_t pollMs;  // negative: the loop's own 5000
        DWORD shortMs;
    };
    const ShortCase shorts[] = {{-1, 500},   {5000, 500},     {5009, 500}, {5010, 501},
                                {6000, 600}, {100000, 10000}, {300, 500},  {0, 500}};
    for (const auto& c : shorts) {
        SCOPED_TRACE(c.pollMs);
        loop->pollMs = c.pollMs;
        EXPECT_EQ(loop->GetClientShortPoll_ms(), c.shortMs);
    }

    // Data last moved 2.5 s ago.
    loop->fakeClock = true;
    journal.clockMs = 10000;
    loop->UpdateLastDataSentMoment();
    journal.clockMs = 12500;
    EXPECT_DOUBLE_EQ(loop->GetSecondsSinceDataSent(), 2.5);
    struct SleepCase {
        std::int64_t pollMs;
        DWORD sleepMs;
    };
    const SleepCase sleeps[] = {
        {5000, 2500},              // the elapsed time
        {6000, 2500}, {300, 300},  // short 500 >= long 300: the long poll, whatever elapsed
        {500, 500},                // short == long
        {2000, 2000},              // elapsed beyond the long poll
    };
    for (const auto& c : sleeps) {
        SCOPED_TRACE(c.pollMs);
        loop->pollMs = c.pollMs;
        EXPECT_EQ(loop->GetSleepTimeout_ms(loop->GetClientPoll_ms()), c.sleepMs);
    }

    // Data moved at this very reading of the clock: it has just moved, so
    // the short pause, not the long poll that no elapsed time means.
    loop->UpdateLastDataSentMoment();
    loop->pollMs = 5000;
    EXPECT_EQ(loop->GetSleepTimeout_ms(loop->GetClientPoll_ms()), 500u);
    loop->pollMs = 300;
    EXPECT_EQ(loop->GetSleepTimeout_ms(loop->GetClientPoll_ms()), 300u);
}

TEST_F(SyncLoopPauseTest, IdleConnectedClientPingsOnceAndItsPausesGrowToTheLongPoll) {
    loop->fakeClock = true;
    loop->recordPauses = true;
    loop->stopAtPauses = 10;
    RunHere();

    EXPECT_EQ(journal.manufactures.load(), 1);
    EXPECT_EQ(journal.pings.load(), 1);
    EXPECT_EQ(journal.exchanges.load(), 10);
    EXPECT_EQ(loop->pingAnswers,
              (std::vector<std::string>{std::string(loop->kLoopSite) + ": pong"}));
    EXPECT_EQ(LinesContaining("client id [ncalrpc:YWA1] - ping returned: pong").size(), 1u);

    // Every pause follows its own exchange, waits on the send-queue event,
    // and lasts the time since the ping (the sum of what went before, each
    // exchange costing 1 ms) until it reaches the long poll.
    const auto pauses = journal.Pauses();
    ASSERT_EQ(pauses.size(), 10u);
    EXPECT_EQ(pauses[0].ms, 500u);
    std::int64_t sinceDataMs = 0;
    bool reachedLong = false;
    for (std::size_t i = 0; i < pauses.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(pauses[i].hasResume);
        EXPECT_EQ(pauses[i].exchangesBefore, static_cast<int>(i) + 1);
        sinceDataMs += 1;
        if (i > 0) {
            EXPECT_GE(pauses[i].ms, pauses[i - 1].ms);
        }
        if (reachedLong || sinceDataMs >= 5000) {
            reachedLong = true;
            EXPECT_EQ(pauses[i].ms, 5000u);
        } else if (sinceDataMs > 500) {
            EXPECT_NEAR(static_cast<double>(pauses[i].ms), static_cast<double>(sinceDataMs), 1.0);
        }
        sinceDataMs += static_cast<std::int64_t>(pauses[i].ms);
    }
    EXPECT_TRUE(reachedLong);
    // 500, about 500, 1000, 2000, 4000, then the long poll.
    EXPECT_LT(pauses[4].ms, 5000u);
    EXPECT_EQ(pauses[5].ms, 5000u);
}

// Remembers how many exchanges had been made when the first send of the
// client completed: the cycle that reports it makes the next exchange.
class StampingSink : public RecordingSink {
public:
    explicit StampingSink(Journal& journal) : m_journal(journal) {}
    void OnSendComplete(QueueProcessor& processor, const utf_string& device,
                        const SessionResult_t& result) override {
        int none = 0;
        sentAt.compare_exchange_strong(none, m_journal.exchanges.load());
        RecordingSink::OnSendComplete(processor, device, result);
    }
    std::atomic<int> sentAt{0};

private:
    Journal& m_journal;
};

TEST_F(SyncLoopPauseTest, CycleThatOnlyCompletesResultsStillPauses) {
    auto stamps = std::make_shared<StampingSink>(journal);
    client.AddEvent(stamps);
    client.Send(kAgentServerId, MemoryObject(1000, "report"));
    loop->fakeClock = true;
    loop->recordPauses = true;
    loop->stopAtPauses = 2;
    RunHere();

    ASSERT_EQ(serverSink->Of("receive").size(), 1u);
    ASSERT_EQ(stamps->Of("send").size(), 1u);
    EXPECT_EQ(stamps->Of("send")[0].status, kSessionSent);
    // The exchange that carried the chunk cycles on at once; the next cycle
    // only ends the send session (the peer confirmed it meanwhile), and
    // pauses after its exchange.
    const auto pauses = journal.Pauses();
    ASSERT_EQ(pauses.size(), 2u);
    EXPECT_EQ(journal.exchangesWithData.load(), 1);
    EXPECT_EQ(stamps->sentAt.load(), 1);
    EXPECT_EQ(pauses[0].exchangesBefore, stamps->sentAt.load() + 1);
    // Such a cycle still counts as data moving.
    bool resultsOnly = false;
    for (const auto& text : zvtest::LogTexts()) {
        if (text.find("[ncalrpc:YWA1], updated _LastDataSentMoment, moreData [0], moreData2 [0], "
                      "serverHasData [0], inResultsNum [") == 0 &&
            text.find("inResultsNum [0], outResultsNum [0]") == std::string::npos) {
            resultsOnly = true;
        }
    }
    EXPECT_TRUE(resultsOnly);
}

TEST_F(SyncLoopPauseTest, BusyCyclesSkipThePauseAndPastTheThreadLimitWaitZeroWithoutEnding) {
    // Three chunks of 256 KiB and a bit.
    constexpr std::size_t kBig = 600 * 1024;
    loop->maxThreadElapsed = 0.0;
    client.Send(kAgentServerId, MemoryObject(kBig, "bulk"));
    Start();
    ASSERT_TRUE(serverSink->WaitFor(
        [](const std::vector<SinkEvent>& events) { return CountOf(events, "receive") == 1; }));
    EXPECT_EQ(serverSink->Of("receive")[0].bytes, Pattern(kBig));
    EXPECT_EQ(journal.exchangesWithData.load(), 3);
    // Every cycle that carried a chunk waited 0 ms on the send-queue event
    // and went on.
    ASSERT_TRUE(journal.WaitFor([&] { return journal.Pauses().size() >= 4; }));
    const auto pauses = journal.Pauses();
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pauses[i].ms, 0u);
        EXPECT_TRUE(pauses[i].hasResume);
        EXPECT_EQ(pauses[i].exchangesBefore, static_cast<int>(i) + 1);
    }
    EXPECT_FALSE(WaitFinished(std::chrono::milliseconds(0)));
    EXPECT_TRUE(LinesContaining("(ZERO rescheduled)").empty());
    EXPECT_FALSE(LinesContaining("] ms, thread elapsed [").empty());
}

TEST_F(SyncLoopPauseTest, ZeroPollCyclesWithoutPausing) {
    loop->pollMs = 0;
    loop->maxThreadElapsed = 0.0;
    loop->recordPauses = true;
    loop->stopAtPauses = 20;
    RunHere();
    const auto pauses = journal.Pauses();
    ASSERT_EQ(pauses.size(), 20u);
    for (const auto& pause : pauses) EXPECT_EQ(pause.ms, 0u);
    EXPECT_EQ(journal.exchanges.load(), 20);
    EXPECT_EQ(journal.pings.load(), 1);
}

}  // namespace
