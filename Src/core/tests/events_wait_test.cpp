#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <vector>

#include "core/threading/ResetEvents.h"
#include "event_test_support.h"
#include "wait_until.h"

namespace {

using event_test::ElapsedMs;
using event_test::Threads;
using neosmart::detail::ActiveWaiters;
using ywCore::autoresetevent;
using ywCore::event_handle_t;
using ywCore::manualresetevent;
using ywCore::WaitForMultipleEvents;
using ywCore::WaitForSingleEvent;
using zvtest::WaitUntil;

int Waiters(const ywCore::eventbase& e) {
    return ActiveWaiters(e.GetHandle().get());
}

// True when a 0-ms wait finds the event signalled (and takes an auto-reset
// signal).
bool Poll(const ywCore::eventbase& e) {
    return WaitForSingleEvent(e.GetHandle(), 0) == 0;
}

struct InitialStateCase {
    const char* name;
    bool manual;
    bool initial;
    // Results of: 0-ms wait, 0-ms wait, reset, 0-ms wait.
    DWORD first, second, afterReset;
};

void PrintTo(const InitialStateCase& c, std::ostream* os) {
    *os << c.name;
}

class EventsInitialState : public ::testing::TestWithParam<InitialStateCase> {};

TEST_P(EventsInitialState, ZeroWaitsSeeTheStateAndConsumeOnlyAutoReset) {
    const InitialStateCase& c = GetParam();
    std::unique_ptr<ywCore::eventbase> e;
    if (c.manual) {
        e = std::make_unique<manualresetevent>(c.initial);
    } else {
        e = std::make_unique<autoresetevent>(c.initial);
    }
    EXPECT_EQ(c.first, WaitForSingleEvent(e->GetHandle(), 0));
    EXPECT_EQ(c.second, WaitForSingleEvent(e->GetHandle(), 0));
    EXPECT_EQ(0, e->reset());
    EXPECT_EQ(c.afterReset, WaitForSingleEvent(e->GetHandle(), 0));
    EXPECT_EQ(0, e->set());
    EXPECT_EQ(0u, WaitForSingleEvent(e->GetHandle(), 0));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventsInitialState,
    ::testing::Values(InitialStateCase{"ManualSignalled", true, true, 0, 0, WAIT_TIMEOUT},
                      InitialStateCase{"ManualNotSignalled", true, false, WAIT_TIMEOUT,
                                       WAIT_TIMEOUT, WAIT_TIMEOUT},
                      InitialStateCase{"AutoSignalled", false, true, 0, WAIT_TIMEOUT, WAIT_TIMEOUT},
                      InitialStateCase{"AutoNotSignalled", false, false, WAIT_TIMEOUT, WAIT_TIMEOUT,
                                       WAIT_TIMEOUT}),
    [](const ::testing::TestParamInfo<InitialStateCase>& info) { return info.param.name; });

TEST(EventsWait, TimeOutsReturnWaitTimeoutNoEarlierThanTheirDeadline) {
    autoresetevent a;
    manualresetevent m;
    const event_handle_t list[] = {a.GetHandle(), m.GetHandle()};

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleEvent(a.GetHandle(), 20));
    EXPECT_GE(ElapsedMs(start), 20);

    start = std::chrono::steady_clock::now();
    EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleEvents(2, list, false, 20));
    EXPECT_GE(ElapsedMs(start), 20);

    m.set();
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleEvents(2, list, true, 20));
    EXPECT_GE(ElapsedMs(start), 20);

    m.reset();
    EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleEvents(2, list, false, 0));
}

TEST(EventsWait, OnlyInfiniteWaitsWithoutLimit) {
    struct Case {
        DWORD ms;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {0, 0},
        {1, 1},
        {INFINITE, neosmart::WAIT_INFINITE},
        {0x100000000UL, 0x100000000UL},
        {DWORD_ALL_BITS - 1, DWORD_ALL_BITS - 1},
        // The one DWORD that the event library would read as unlimited.
        {DWORD_ALL_BITS, neosmart::WAIT_INFINITE - 1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, ywCore::detail::ToEventTimeout(c.ms)) << c.ms;
}

class EventsLongWait : public ::testing::TestWithParam<DWORD> {};

// Neither a time-out above 0xFFFFFFFF nor INFINITE may end at once (an
// overflowed deadline would): both sleep until the event is set.
TEST_P(EventsLongWait, SleepsUntilSet) {
    const DWORD ms = GetParam();
    autoresetevent e;
    autoresetevent other;
    std::atomic<DWORD> single{1}, multi{1};
    {
        Threads threads([&] { e.set(); });
        threads.Start([&] { single = WaitForSingleEvent(e.GetHandle(), ms); });
        ASSERT_TRUE(WaitUntil([&] { return Waiters(e) == 1; }));
        e.set();
    }
    EXPECT_EQ(0u, single.load());
    e.reset();
    {
        Threads threads([&] { e.set(); });
        threads.Start([&] {
            const event_handle_t list[] = {other.GetHandle(), e.GetHandle()};
            multi = WaitForMultipleEvents(2, list, false, ms);
        });
        ASSERT_TRUE(WaitUntil([&] { return Waiters(e) == 1; }));
        e.set();
    }
    EXPECT_EQ(1u, multi.load());
}

INSTANTIATE_TEST_SUITE_P(Timeouts, EventsLongWait,
                         ::testing::Values(INFINITE, 0x100000000UL, DWORD_ALL_BITS));

TEST(EventsWait, HandleOfADestroyedEventFailsAtOnceWherePassedButCanStillBeSet) {
    for (size_t position = 0; position < 3; ++position) {
        auto gone = std::make_unique<autoresetevent>();
        event_handle_t orphan = gone->GetHandle();
        gone.reset();
        EXPECT_EQ(0, neosmart::SetEvent(orphan.get()));

        autoresetevent a(true), b(true);
        std::vector<event_handle_t> list = {a.GetHandle(), b.GetHandle()};
        list.insert(list.begin() + static_cast<long>(position), std::move(orphan));

        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(WAIT_FAILED, WaitForMultipleEvents(3, list.data(), false, INFINITE));
        EXPECT_EQ(WAIT_FAILED, WaitForMultipleEvents(3, list.data(), true, 1000));
        EXPECT_LT(ElapsedMs(start), 1000);
        // Nothing of the list was consumed.
        EXPECT_TRUE(Poll(a)) << position;
        EXPECT_TRUE(Poll(b)) << position;

        // The last copy, handed over, fails the single wait the same way.
        event_handle_t last = std::move(list[position]);
        list.clear();
        EXPECT_EQ(WAIT_FAILED, WaitForSingleEvent(std::move(last), INFINITE));
    }
}

TEST(EventsWait, SingleWaitOnAKeptCopyProceedsAfterTheObjectIsGone) {
    auto e = std::make_unique<autoresetevent>();
    event_handle_t kept = e->GetHandle();
    e.reset();
    // The argument is a copy of a handle the caller keeps: not the last
    // owner, so the wait goes ahead.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleEvent(kept, 0));
    neosmart::SetEvent(kept.get());
    EXPECT_EQ(0u, WaitForSingleEvent(kept, 0));
}

TEST(EventsWait, EmptyOrRepeatedHandleFailsBeforeAnyEventIsConsumed) {
    autoresetevent a(true), b(true);
    const event_handle_t ha = a.GetHandle(), hb = b.GetHandle(), none;
    const std::vector<std::vector<event_handle_t>> lists = {
        {none},   {none, ha, hb}, {ha, none, hb}, {ha, hb, none},
        {ha, ha}, {ha, hb, ha},   {hb, ha, hb},
    };
    for (size_t n = 0; n < lists.size(); ++n) {
        for (bool waitAll : {false, true}) {
            EXPECT_EQ(WAIT_FAILED, WaitForMultipleEvents(static_cast<DWORD>(lists[n].size()),
                                                         lists[n].data(), waitAll, INFINITE))
                << n;
        }
        EXPECT_EQ(0, ActiveWaiters(ha.get()));
    }
    EXPECT_EQ(WAIT_FAILED, WaitForSingleEvent(none, INFINITE));
    EXPECT_TRUE(Poll(a));
    EXPECT_TRUE(Poll(b));
}

TEST(EventsWait, ShutdownAndWakeupPairReportsTheFirstSignalledAndConsumesOnlyIt) {
    manualresetevent shutdown;
    autoresetevent wakeup;
    const event_handle_t list[] = {shutdown.GetHandle(), wakeup.GetHandle()};

    wakeup.set();
    EXPECT_EQ(1u, WaitForMultipleEvents(2, list, false, 0));
    EXPECT_FALSE(Poll(wakeup));

    shutdown.set();
    wakeup.set();
    EXPECT_EQ(0u, WaitForMultipleEvents(2, list, false, 0));
    EXPECT_EQ(0u, WaitForMultipleEvents(2, list, false, INFINITE));
    EXPECT_TRUE(Poll(wakeup));  // never reached by the waits above
}

TEST(EventsWait, WaitForAnyReturnsTheHandleSetWhileItSleepsAndTheOthersKeepLaterSignals) {
    autoresetevent e[3];
    const event_handle_t list[] = {e[0].GetHandle(), e[1].GetHandle(), e[2].GetHandle()};
    std::atomic<DWORD> result{WAIT_FAILED - 1};
    {
        Threads threads([&] { e[0].set(); });
        threads.Start([&] { result = WaitForMultipleEvents(3, list, false, INFINITE); });
        ASSERT_TRUE(WaitUntil([&] { return Waiters(e[0]) + Waiters(e[1]) + Waiters(e[2]) == 3; }));
        e[2].set();
        ASSERT_TRUE(WaitUntil([&] { return result.load() != WAIT_FAILED - 1; }));
        EXPECT_EQ(2u, result.load());
        EXPECT_FALSE(Poll(e[2]));
        EXPECT_FALSE(Poll(e[0]));
        EXPECT_FALSE(Poll(e[1]));
    }
    // The ended wait's registrations do not swallow later signals.
    e[1].set();
    EXPECT_TRUE(Poll(e[1]));
}

TEST(EventsWait, WaitForAllSucceedsOnlyWithEveryHandleSignalled) {
    autoresetevent a, b;
    const event_handle_t list[] = {a.GetHandle(), b.GetHandle()};
    a.set();
    b.set();
    EXPECT_EQ(0u, WaitForMultipleEvents(2, list, true, 0));
    EXPECT_FALSE(Poll(a));
    EXPECT_FALSE(Poll(b));

    std::atomic<DWORD> result{1};
    {
        Threads threads([&] {
            a.set();
            b.set();
        });
        threads.Start([&] { result = WaitForMultipleEvents(2, list, true, 5000); });
        ASSERT_TRUE(WaitUntil([&] { return Waiters(a) == 1 && Waiters(b) == 1; }));
        b.set();
        a.set();
    }
    EXPECT_EQ(0u, result.load());
}

TEST(EventsWait, ManualResetEventWakesEveryWaiter) {
    manualresetevent m;
    autoresetevent other;
    constexpr int kEach = 3;
    std::atomic<DWORD> results[2 * kEach];
    for (auto& r : results) r = WAIT_FAILED;
    {
        Threads threads([&] { m.set(); });
        for (int i = 0; i < kEach; ++i) {
            threads.Start([&, i] { results[i] = WaitForSingleEvent(m.GetHandle(), INFINITE); });
            threads.Start([&, i] {
                const event_handle_t list[] = {other.GetHandle(), m.GetHandle()};
                results[kEach + i] = WaitForMultipleEvents(2, list, false, INFINITE);
            });
        }
        ASSERT_TRUE(WaitUntil([&] { return Waiters(m) == 2 * kEach; }));
        m.set();
    }
    for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(0u, results[i].load());
        EXPECT_EQ(1u, results[kEach + i].load());
    }
    EXPECT_TRUE(Poll(m));
}

TEST(EventsWait, AutoResetSignalSetBeforeRacingWaitersGoesToExactlyOne) {
    for (int round = 0; round < 10; ++round) {
        autoresetevent e;
        manualresetevent never;
        e.set();
        std::atomic<int> winners{0}, timeouts{0};
        {
            Threads threads;
            for (int i = 0; i < 4; ++i) {
                threads.Start([&, i] {
                    DWORD r;
                    if (i % 2 == 0) {
                        r = WaitForSingleEvent(e.GetHandle(), 10);
                    } else {
                        const event_handle_t list[] = {never.GetHandle(), e.GetHandle()};
                        r = WaitForMultipleEvents(2, list, false, 10);
                        if (r == 1) r = 0;
                    }
                    (r == 0 ? winners : timeouts)++;
                });
            }
        }
        EXPECT_EQ(1, winners.load()) << round;
        EXPECT_EQ(3, timeouts.load()) << round;
    }
}

TEST(EventsNamedEvent, KeepsNameAndOwnedFlag) {
    ywCore::NamedEvent_t created("zviagent.alive");
    EXPECT_EQ("zviagent.alive", created.GetName());
    EXPECT_TRUE(created.IsOwned());
    EXPECT_EQ(0, created.Release());

    ywCore::NamedEvent_t opened(false, "other");
    EXPECT_EQ("other", opened.GetName());
    EXPECT_FALSE(opened.IsOwned());
}

}  // namespace
