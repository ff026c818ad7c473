#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "core/threading/ResetEvents.h"
#include "event_test_support.h"

namespace {

using event_test::Threads;
using ywCore::autoresetevent;
using ywCore::event_handle_t;
using ywCore::manualresetevent;
using ywCore::WaitForMultipleEvents;
using ywCore::WaitForSingleEvent;

// One producer hands out signals one at a time to a crowd of consumers that
// wait in every way the library offers. Each signal must reach exactly one
// consumer: a signal taken twice shows up as a surplus, a lost one as a
// producer that times out waiting for its acknowledgement.
TEST(EventsStress, EverySignalReachesExactlyOneOfManyCompetingWaiters) {
    constexpr int kRounds = 1000;
    autoresetevent work;
    autoresetevent ack;
    manualresetevent stop;
    manualresetevent alwaysSet(true);
    std::atomic<int> consumed{0};
    std::atomic<int> failures{0};

    auto takeOne = [&] {
        consumed++;
        ack.set();
    };
    Threads threads([&] { stop.set(); });
    // Waits for any, with the stop event first.
    for (int i = 0; i < 2; ++i) {
        threads.Start([&] {
            const event_handle_t list[] = {stop.GetHandle(), work.GetHandle()};
            for (;;) {
                const DWORD r = WaitForMultipleEvents(2, list, false, INFINITE);
                if (r == 0) return;
                if (r == 1) {
                    takeOne();
                } else {
                    failures++;
                    return;
                }
            }
        });
    }
    // Waits for all, together with an event that stays signalled.
    threads.Start([&] {
        const event_handle_t list[] = {alwaysSet.GetHandle(), work.GetHandle()};
        while (WaitForSingleEvent(stop.GetHandle(), 0) != 0) {
            const DWORD r = WaitForMultipleEvents(2, list, true, 5);
            if (r == 0) {
                takeOne();
            } else if (r != WAIT_TIMEOUT) {
                failures++;
                return;
            }
        }
    });
    // Single waits with a short time-out, so that they see the stop event.
    for (int i = 0; i < 2; ++i) {
        threads.Start([&] {
            while (WaitForSingleEvent(stop.GetHandle(), 0) != 0) {
                const DWORD r = WaitForSingleEvent(work.GetHandle(), 5);
                if (r == 0) {
                    takeOne();
                } else if (r != WAIT_TIMEOUT) {
                    failures++;
                    return;
                }
            }
        });
    }

    int lost = 0;
    for (int round = 0; round < kRounds && lost == 0; ++round) {
        work.set();
        if (WaitForSingleEvent(ack.GetHandle(), 5000) != 0) lost++;
    }
    stop.set();
    threads.JoinAll();

    EXPECT_EQ(0, lost);
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(kRounds, consumed.load());
    EXPECT_NE(0u, WaitForSingleEvent(work.GetHandle(), 0));
}

// Two threads bounce a signal back and forth through auto-reset events; one
// side waits for any of (stop, ping), the other with single waits. A lost
// wake-up would stall a side until its time-out.
TEST(EventsStress, PingPongLosesNoWakeUp) {
    constexpr int kRounds = 5000;
    autoresetevent ping, pong;
    manualresetevent stop;
    std::atomic<int> answered{0};
    std::atomic<bool> failed{false};
    Threads threads([&] { stop.set(); });
    threads.Start([&] {
        const event_handle_t list[] = {stop.GetHandle(), ping.GetHandle()};
        for (;;) {
            const DWORD r = WaitForMultipleEvents(2, list, false, 5000);
            if (r == 0) return;
            if (r != 1) {
                failed = true;
                return;
            }
            answered++;
            pong.set();
        }
    });
    int round = 0;
    for (; round < kRounds; ++round) {
        ping.set();
        if (WaitForSingleEvent(pong.GetHandle(), 5000) != 0) break;
    }
    stop.set();
    threads.JoinAll();
    EXPECT_EQ(kRounds, round);
    EXPECT_EQ(kRounds, answered.load());
    EXPECT_FALSE(failed.load());
}

// Many threads set, reset and wait on a small set of shared events at once,
// while events are created and destroyed around them. Everything must end
// within its time-outs, and no wait may report anything but a valid index,
// a time-out or (for a destroyed event) a failure.
TEST(EventsStress, ConcurrentSetsWaitsAndDestructionEndWithValidResults) {
    constexpr int kThreads = 6;
    constexpr int kIterations = 1500;
    autoresetevent a, b;
    manualresetevent m;
    std::atomic<int> invalid{0};
    const long recordsBefore = neosmart::detail::LiveMultiWaitRecords();
    {
        Threads threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.Start([&, t] {
                for (int i = 0; i < kIterations; ++i) {
                    auto temp = std::make_unique<autoresetevent>((i & 1) != 0);
                    const event_handle_t list[] = {a.GetHandle(), m.GetHandle(), temp->GetHandle(),
                                                   b.GetHandle()};
                    switch ((t + i) % 5) {
                        case 0:
                            a.set();
                            break;
                        case 1:
                            b.set();
                            break;
                        case 2:
                            m.set();
                            break;
                        case 3:
                            m.reset();
                            break;
                        default:
                            temp->set();
                            break;
                    }
                    const DWORD r = WaitForMultipleEvents(4, list, (i % 7) == 0, i % 3);
                    if (r > 3 && r != WAIT_TIMEOUT) invalid++;
                    temp.reset();
                    // The list now holds the last copy of temp's handle.
                    if (WaitForMultipleEvents(4, list, false, 0) != WAIT_FAILED) invalid++;
                }
            });
        }
    }
    EXPECT_EQ(0, invalid.load());
    // Records of ended waits live only in the registrations that the shared
    // events still hold; a set drops those.
    a.set();
    b.set();
    m.set();
    EXPECT_EQ(recordsBefore, neosmart::detail::LiveMultiWaitRecords());
}

}  // namespace
