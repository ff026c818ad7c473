// The long-request lane: at most its limit at once, the next refused at
// once; the watch of an event; the wait for the lane to be idle.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "Agent.Discovery.Plugin/LongRequests.h"
#include "core/threading/ResetEvents.h"
#include "wait_until.h"

namespace {

TEST(LongRequests, RunsUpToItsLimitAndRefusesTheNextAtOnce) {
    zvDiscovery::LongRequests lane(2);
    ywCore::manualresetevent release;
    std::atomic<int> ran{0};
    const auto blocking = [&] {
        ++ran;
        ywCore::WaitForSingleEvent(release.GetHandle(), 30000);
    };
    EXPECT_TRUE(lane.TryRun("a", blocking));
    EXPECT_TRUE(lane.TryRun("b", blocking));
    EXPECT_FALSE(lane.TryRun("c", blocking));
    EXPECT_TRUE(zvtest::WaitUntil([&] { return ran.load() == 2; }));
    EXPECT_FALSE(lane.WaitIdle(10));

    release.set();
    EXPECT_TRUE(lane.WaitIdle(10000));
    // A work that throws frees its place too.
    EXPECT_TRUE(lane.TryRun("d", [] { throw std::runtime_error("d failed"); }));
    EXPECT_TRUE(lane.WaitIdle(10000));
    EXPECT_TRUE(lane.TryRun("e", [&] { ++ran; }));
    EXPECT_TRUE(lane.TryRun("f", [&] { ++ran; }));
    EXPECT_TRUE(lane.WaitIdle(10000));
    EXPECT_EQ(4, ran.load());

    lane.Shutdown(10000);
    EXPECT_FALSE(lane.TryRun("g", [&] { ++ran; }));
}

TEST(LongRequests, AWatchCallsBackWhenTheEventIsSetAndNotAfterShutdown) {
    ywCore::manualresetevent first;
    ywCore::manualresetevent second;
    std::atomic<int> calls{0};
    {
        zvDiscovery::LongRequests lane(1);
        lane.Watch(first.GetHandle(), [&] { ++calls; });
        lane.Watch(second.GetHandle(), [&] { calls += 10; });
        first.set();
        EXPECT_TRUE(zvtest::WaitUntil([&] { return calls.load() == 1; }));
        // The watches hold no place of the limit.
        EXPECT_TRUE(lane.TryRun("a", [] {}));
    }
    second.set();
    EXPECT_EQ(1, calls.load());
}

}  // namespace
