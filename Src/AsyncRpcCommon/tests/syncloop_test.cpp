// The synchronous client loop's waking, stopping and failures: queued data
// ends a pause, a stop ends any wait, failed pings are reported loudly once
// per window, and a wait that fails at once still pauses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "syncloop_test_support.h"
#include "wait_until.h"

namespace {

using namespace synclooptest;
using zvtest::LinesContaining;
using zvtest::LogLine;

constexpr std::uint64_t kError = ywCore::logger::error;
constexpr std::uint64_t kWarning = ywCore::logger::warning;
constexpr std::uint64_t kInfo = ywCore::logger::info;
constexpr std::uint64_t kVerbose = ywCore::logger::verbose;

class SyncLoopRunTest : public SyncLoopTest {
protected:
    bool WaitForLine(const std::string& fragment) {
        return zvtest::WaitUntil([&] { return zvtest::AnyLogContains(fragment); },
                                 std::chrono::milliseconds(10000));
    }
    std::int64_t MsSince(std::chrono::steady_clock::time_point start) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    }
};

TEST_F(SyncLoopRunTest, DataQueuedDuringALongPauseLeavesAtOnceAndAStopEndsThePause) {
    // A long poll of 600 s makes every idle pause at least 60 s.
    loop->pollMs = 600000;
    Start();
    ASSERT_TRUE(journal.WaitFor([&] { return journal.Pauses().size() == 1; }));
    EXPECT_EQ(journal.Pauses()[0].ms, 60000u);
    EXPECT_TRUE(journal.Pauses()[0].hasResume);

    client.Send(kAgentServerId, MemoryObject(100, "late"));
    ASSERT_TRUE(serverSink->WaitFor(
        [](const std::vector<SinkEvent>& events) { return CountOf(events, "receive") == 1; }));
    EXPECT_EQ(serverSink->Of("receive")[0].bytes, Pattern(100));
    const auto woken = LinesContaining("resumable timeout [60000], wait code [0]");
    ASSERT_EQ(woken.size(), 1u);
    EXPECT_EQ(woken[0].text, "resumable timeout [60000], wait code [0]");

    // Idle again, and asleep; the stop event ends that pause too.
    ASSERT_TRUE(journal.WaitFor([&] { return journal.Pauses().size() >= 2; }));
    loop->RequestStop();
    ASSERT_TRUE(WaitFinished(std::chrono::milliseconds(5000)));
    const auto stopped = LinesContaining("wait code [1] - shutdown was indicated");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].level, kInfo);
    const auto finished = LinesContaining("finished: client id [");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].text, "finished: client id [ncalrpc:YWA1]");
    EXPECT_EQ(finished[0].level, kInfo);
    EXPECT_EQ(journal.pings.load(), 1);
}

TEST_F(SyncLoopRunTest, PingFailuresAreLoudOncePerWindowAndEachWaitsTheReconnectTime) {
    loop->manufactureFails = true;
    loop->reconnectMs = 4321;
    loop->recordPauses = true;
    // Each failure comes ten minutes after the one before.
    loop->smartStepNs = 10 * kMinuteNs;
    loop->stopAtPauses = 7;
    RunHere();

    std::vector<std::uint64_t> levels;
    const auto lines = LinesContaining("ping() failed: client id [");
    for (const auto& line : lines) {
        levels.push_back(line.level);
        EXPECT_EQ(line.site, loop->kLoopSite);
        EXPECT_EQ(line.text.rfind("ping() failed: client id [ncalrpc:YWA1], error code [0x2], "
                                  "message [ywException caught: Error [0x2], [no socket], File: ",
                                  0),
                  0u)
            << line.text;
    }
    // Minutes 0, 10, 20, 30 (exactly the window: quiet), 40, 50, 60.
    EXPECT_EQ(levels, (std::vector<std::uint64_t>{kError, kVerbose, kVerbose, kVerbose, kError,
                                                  kVerbose, kVerbose}));
    EXPECT_EQ(loop->failures, std::vector<std::string>(7, "ping/2"));
    for (const auto& pause : journal.Pauses()) {
        EXPECT_EQ(pause.ms, 4321u);
        EXPECT_FALSE(pause.hasResume);
    }
    EXPECT_EQ(journal.manufactures.load(), 7);
    EXPECT_EQ(journal.exchanges.load(), 0);
}

TEST_F(SyncLoopRunTest, LoopGuardIsLoudOnlyInTheFirstRunOfTheWindow) {
    loop->manufactureFails = true;
    loop->recordPauses = true;
    const auto guardLevel = [&]() {
        zvtest::ClearLog();
        loop->stopRequested = false;
        loop->stopAtPauses = static_cast<int>(journal.Pauses().size()) + 1;
        RunHere();
        std::vector<LogLine> caught;
        for (const auto& line : LinesContaining("ywException caught: Error [0x2], [no socket]")) {
            if (line.text.rfind("ywException caught", 0) == 0) caught.push_back(line);
        }
        EXPECT_EQ(caught.size(), 1u);
        return caught.empty() ? 0 : caught[0].level;
    };
    EXPECT_EQ(guardLevel(), kWarning);
    EXPECT_EQ(guardLevel(), kVerbose);
    smartClockNs += 30 * kMinuteNs + 1;
    EXPECT_EQ(guardLevel(), kWarning);
}

TEST_F(SyncLoopRunTest, ReconnectWaitsTheSlotTimeOnTheStopEventUntilAClientIsMade) {
    loop->manufactureFails = true;
    loop->reconnectMs = 40;
    const auto start = std::chrono::steady_clock::now();
    Start();
    ASSERT_TRUE(journal.WaitFor([&] { return journal.manufactures.load() >= 3; }));
    // Two waits of at least 40 ms lie between the first and third attempt.
    EXPECT_GE(MsSince(start), 80);
    loop->manufactureFails = false;
    ASSERT_TRUE(journal.WaitFor([&] { return journal.pings.load() == 1; }));
    ASSERT_TRUE(journal.WaitFor([&] { return journal.exchanges.load() >= 1; }));

    const auto pauses = journal.Pauses();
    ASSERT_GE(pauses.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(pauses[i].ms, 40u);
        EXPECT_FALSE(pauses[i].hasResume);
    }
    EXPECT_GE(LinesContaining("full timeout [40], wait code [258]").size(), 2u);
    EXPECT_GE(LinesContaining("resume event [0x0], timeout [40] ms, sleeping").size(), 2u);
}

TEST_F(SyncLoopRunTest, StopEndsALongReconnectWait) {
    loop->manufactureFails = true;
    loop->reconnectMs = 600000;
    Start();
    ASSERT_TRUE(journal.WaitFor([&] { return journal.Pauses().size() == 1; }));
    loop->RequestStop();
    ASSERT_TRUE(WaitFinished(std::chrono::milliseconds(5000)));
    const auto stopped =
        LinesContaining("full timeout [600000], wait code [0] - shutdown was indicated");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].level, kInfo);
    EXPECT_EQ(journal.manufactures.load(), 1);
}

TEST_F(SyncLoopRunTest, FailedExchangeKeepsTheClientAndWaitsTheReconnectTime) {
    loop->clientsFailExchanges = true;
    loop->reconnectMs = 777;
    loop->recordPauses = true;
    loop->stopAtPauses = 3;
    RunHere();

    // No new client and no new ping: the next cycle exchanges again.
    EXPECT_EQ(journal.manufactures.load(), 1);
    EXPECT_EQ(journal.pings.load(), 1);
    EXPECT_EQ(journal.exchanges.load(), 3);
    EXPECT_EQ(loop->failures, std::vector<std::string>(3, "sync_exchange/5"));
    const auto lines = LinesContaining("sync_exchange() failed: client id [");
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.level, kError);
        EXPECT_EQ(line.text.rfind("sync_exchange() failed: client id [ncalrpc:YWA1], error code "
                                  "[0x5], message [ywException caught: Error [0x5], [exchange "
                                  "refused], File: ",
                                  0),
                  0u)
            << line.text;
    }
    for (const auto& pause : journal.Pauses()) {
        EXPECT_EQ(pause.ms, 777u);
        EXPECT_FALSE(pause.hasResume);
    }
}

TEST_F(SyncLoopRunTest, SendEventWithoutOwnerStillPausesOnTheStopEvent) {
    // Long 150 ms: the short poll (500) is not shorter, so every pause is
    // 150 ms.
    loop->orphanSendEvent = true;
    loop->pollMs = 150;
    const auto start = std::chrono::steady_clock::now();
    Start();
    ASSERT_TRUE(journal.WaitFor([&] { return journal.exchanges.load() >= 4; }));
    // At most one idle cycle per pause: three pauses before the fourth.
    EXPECT_GE(MsSince(start), 3 * 150 - 5);
    const auto failed = LinesContaining("resume event wait failed, code [4294967295], sleeping [");
    ASSERT_GE(failed.size(), 3u);
    for (const auto& line : failed) {
        EXPECT_EQ(line.level, kWarning);
        const std::string rest = line.text.substr(line.text.find("sleeping [") + 10);
        const long ms = std::stol(rest);
        EXPECT_GT(ms, 100);
        EXPECT_LE(ms, 150);
        EXPECT_EQ(rest.substr(rest.find(']')), "] ms");
    }
    EXPECT_TRUE(LinesContaining("shutdown was indicated").empty());
}

TEST_F(SyncLoopRunTest, PauseAfterAFailedResumeWaitStillEndsOnStop) {
    loop->orphanSendEvent = true;
    loop->pollMs = 600000;
    Start();
    ASSERT_TRUE(WaitForLine("resume event wait failed, code [4294967295], sleeping ["));
    loop->RequestStop();
    ASSERT_TRUE(WaitFinished(std::chrono::milliseconds(5000)));
    EXPECT_EQ(journal.exchanges.load(), 1);
}

}  // namespace
