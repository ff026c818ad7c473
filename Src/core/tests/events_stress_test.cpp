#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "core/threading/ResetEvents.h"
#include "event_test_support.h"
#include "wait_until.h"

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

// Multi-waits on manual-reset events while other threads set and reset
// those events and a stream of short-lived manual-reset events is set and
// destroyed under the waits. A set wakes each signalled waiter after it has
// released the event's lock and holds the waiter's record until that wake-up
// is done: no wake-up may be lost (each wait below ends well within its
// time-out once an event it waits for is set), no wait may report anything
// but a valid result, and no record may outlive its last registration.
TEST(EventsStress, MultiWaitsOnManualResetEventsSurviveSetsResetsAndDestruction) {
    constexpr int kAnyWaiters = 3;
    constexpr int kAllWaiters = 2;
    constexpr int kWakeups = 5000;
    constexpr int kMinRounds = 500;
    constexpr int kMaxRounds = 200000;
    constexpr DWORD kPatienceMs = 10000;
    manualresetevent stop;
    manualresetevent m1, m2;
    std::mutex slotLock;
    auto shortLived = std::make_shared<manualresetevent>();
    std::atomic<int> wakeups{0};
    std::atomic<int> lost{0};
    std::atomic<int> invalid{0};
    const long recordsBefore = neosmart::detail::LiveMultiWaitRecords();
    {
        Threads waiters([&] {
            stop.set();
            m1.set();
            m2.set();
        });
        // Waits for any: the stop event, the two shared events and the
        // current short-lived event, whose handle the wait keeps alive.
        for (int w = 0; w < kAnyWaiters; ++w) {
            waiters.Start([&] {
                for (;;) {
                    event_handle_t temp;
                    {
                        std::lock_guard<std::mutex> lock(slotLock);
                        temp = shortLived->GetHandle();
                    }
                    const event_handle_t list[] = {stop.GetHandle(), m1.GetHandle(), temp,
                                                   m2.GetHandle()};
                    const DWORD r = WaitForMultipleEvents(4, list, false, kPatienceMs);
                    if (r == 0) return;
                    if (r == WAIT_TIMEOUT) {
                        lost++;
                        return;
                    }
                    // The short-lived event may have lost its owner meanwhile.
                    if (r > 3 && r != WAIT_FAILED) {
                        invalid++;
                        return;
                    }
                    wakeups++;
                }
            });
        }
        // Waits for all of the two shared events.
        for (int w = 0; w < kAllWaiters; ++w) {
            waiters.Start([&] {
                const event_handle_t list[] = {m1.GetHandle(), m2.GetHandle()};
                while (WaitForSingleEvent(stop.GetHandle(), 0) != 0) {
                    const DWORD r = WaitForMultipleEvents(2, list, true, kPatienceMs);
                    if (r == WAIT_TIMEOUT) {
                        lost++;
                        return;
                    }
                    if (r != 0) {
                        invalid++;
                        return;
                    }
                    wakeups++;
                }
            });
        }

        // Sets go on until the waits have been woken often enough, with a
        // bound on the rounds in case they are not.
        auto wantMore = [&](int round) {
            return round < kMinRounds || (round < kMaxRounds && wakeups.load() < kWakeups);
        };
        ASSERT_TRUE(zvtest::WaitUntil([&] {
            return neosmart::detail::ActiveWaiters(m1.GetHandle().get()) ==
                   kAnyWaiters + kAllWaiters;
        }));
        Threads setters;
        for (manualresetevent* e : {&m1, &m2}) {
            setters.Start([e, &wantMore] {
                for (int i = 0; wantMore(i); ++i) {
                    e->set();
                    if (i % 2 == 0) e->reset();
                }
                e->reset();
            });
        }
        setters.Start([&] {
            for (int i = 0; wantMore(i); ++i) {
                auto next = std::make_shared<manualresetevent>((i % 4) == 0);
                next->set();
                if (i % 3 == 0) next->reset();
                // The old event goes when the last wait that holds it ends.
                std::lock_guard<std::mutex> lock(slotLock);
                shortLived.swap(next);
            }
        });
        setters.JoinAll();
    }  // sets stop, m1 and m2: every wait must end

    EXPECT_EQ(0, lost.load());
    EXPECT_EQ(0, invalid.load());
    EXPECT_GT(wakeups.load(), 0);
    // Records of ended waits live only in registrations that the shared
    // events still hold; a set drops those.
    shortLived.reset();
    stop.set();
    m1.set();
    m2.set();
    EXPECT_EQ(recordsBefore, neosmart::detail::LiveMultiWaitRecords());
}

}  // namespace
