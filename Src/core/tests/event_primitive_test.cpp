#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "core/threading/EventPrimitive.h"
#include "event_test_support.h"
#include "wait_until.h"

namespace {

using event_test::ElapsedMs;
using event_test::Threads;
using neosmart::neosmart_event_t;
using neosmart::WAIT_INFINITE;
using neosmart::detail::ActiveWaiters;
using neosmart::detail::QueuedRegistrations;
using zvtest::WaitUntil;

struct EventDeleter {
    void operator()(neosmart_event_t e) const { neosmart::DestroyEvent(e); }
};
using Event = std::unique_ptr<neosmart::neosmart_event_t_, EventDeleter>;

Event MakeAuto(bool initial = false) {
    return Event(neosmart::CreateEvent(false, initial));
}
Event MakeManual(bool initial = false) {
    return Event(neosmart::CreateEvent(true, initial));
}

TEST(EventPrimitive, AutoResetSignalWithNobodyWaitingIsConsumedByExactlyOneWait) {
    Event e = MakeAuto();
    EXPECT_EQ(0, neosmart::SetEvent(e.get()));
    EXPECT_TRUE(neosmart::IsEventSet(e.get()));
    EXPECT_EQ(0, neosmart::WaitForEvent(e.get(), 0));
    EXPECT_FALSE(neosmart::IsEventSet(e.get()));
    EXPECT_EQ(ETIMEDOUT, neosmart::WaitForEvent(e.get(), 0));
}

TEST(EventPrimitive, ManualResetSetWakesEverySingleWaiterAndStaysSetUntilReset) {
    Event e = MakeManual();
    std::atomic<int> results[3] = {{-1}, {-1}, {-1}};
    {
        Threads threads([&] { neosmart::SetEvent(e.get()); });
        for (auto& r : results) {
            threads.Start([&] { r = neosmart::WaitForEvent(e.get(), WAIT_INFINITE); });
        }
        ASSERT_TRUE(WaitUntil([&] { return ActiveWaiters(e.get()) == 3; }));
        EXPECT_EQ(0, neosmart::SetEvent(e.get()));
    }
    for (auto& r : results) EXPECT_EQ(0, r.load());
    EXPECT_TRUE(neosmart::IsEventSet(e.get()));
    EXPECT_EQ(0, neosmart::ResetEvent(e.get()));
    EXPECT_EQ(ETIMEDOUT, neosmart::WaitForEvent(e.get(), 0));
}

TEST(EventPrimitive, AutoResetSetGoesToTheRegisteredMultiWaitNotToTheSingleWaiter) {
    Event other = MakeAuto();
    Event e = MakeAuto();
    std::atomic<int> multiResult{-1}, multiIndex{-2}, singleResult{-1};
    std::atomic<bool> multiDone{false}, singleDone{false};

    Threads threads([&] { neosmart::SetEvent(e.get()); });
    threads.Start([&] {
        neosmart_event_t list[] = {other.get(), e.get()};
        int index = -2;
        multiResult = neosmart::WaitForMultipleEvents(list, 2, false, 5000, index);
        multiIndex = index;
        multiDone = true;
    });
    threads.Start([&] {
        singleResult = neosmart::WaitForEvent(e.get(), 5000);
        singleDone = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return ActiveWaiters(e.get()) == 2; }));

    neosmart::SetEvent(e.get());
    ASSERT_TRUE(WaitUntil([&] { return multiDone.load(); }));
    EXPECT_EQ(0, multiResult.load());
    EXPECT_EQ(1, multiIndex.load());
    // The signal was taken by the multi-wait: the single waiter sleeps on.
    EXPECT_FALSE(neosmart::IsEventSet(e.get()));
    EXPECT_FALSE(singleDone.load());
    EXPECT_EQ(1, ActiveWaiters(e.get()));

    neosmart::SetEvent(e.get());
    ASSERT_TRUE(WaitUntil([&] { return singleDone.load(); }));
    EXPECT_EQ(0, singleResult.load());
    EXPECT_FALSE(neosmart::IsEventSet(other.get()));
}

TEST(EventPrimitive, WaitForAnyTakesTheLowestSetEventAndConsumesOnlyIt) {
    Event a = MakeAuto(true);
    Event b = MakeAuto(true);
    neosmart_event_t list[] = {a.get(), b.get()};
    int index = -2;
    EXPECT_EQ(0, neosmart::WaitForMultipleEvents(list, 2, false, 0, index));
    EXPECT_EQ(0, index);
    EXPECT_FALSE(neosmart::IsEventSet(a.get()));
    EXPECT_TRUE(neosmart::IsEventSet(b.get()));
}

TEST(EventPrimitive, RegistrationOfAnEndedWaitIsDroppedBySetAndTheEventKeepsItsSignal) {
    Event a = MakeAuto();
    Event b = MakeAuto(true);
    neosmart_event_t list[] = {a.get(), b.get()};
    int index = -2;
    ASSERT_EQ(0, neosmart::WaitForMultipleEvents(list, 2, false, WAIT_INFINITE, index));
    EXPECT_EQ(1, index);
    EXPECT_EQ(1u, QueuedRegistrations(a.get()));
    EXPECT_EQ(0, ActiveWaiters(a.get()));

    neosmart::SetEvent(a.get());
    EXPECT_EQ(0u, QueuedRegistrations(a.get()));
    EXPECT_EQ(0, neosmart::WaitForEvent(a.get(), 0));
}

TEST(EventPrimitive, PollWithNothingSetTimesOutAndItsRegistrationsAreCleanedUpLater) {
    const long recordsBefore = neosmart::detail::LiveMultiWaitRecords();
    Event a = MakeAuto();
    Event b = MakeManual();
    {
        neosmart_event_t list[] = {a.get(), b.get()};
        int index = -2;
        EXPECT_EQ(ETIMEDOUT, neosmart::WaitForMultipleEvents(list, 2, false, 0, index));
        EXPECT_EQ(-1, index);
        EXPECT_EQ(1u, QueuedRegistrations(a.get()));
        EXPECT_EQ(1u, QueuedRegistrations(b.get()));
        EXPECT_EQ(recordsBefore + 1, neosmart::detail::LiveMultiWaitRecords());
    }
    // The next multi-wait on a removes the old registration before it adds
    // its own; the set of b drops b's.
    neosmart_event_t onlyA[] = {a.get()};
    EXPECT_EQ(ETIMEDOUT, neosmart::WaitForMultipleEvents(onlyA, 1, false, 0));
    EXPECT_EQ(1u, QueuedRegistrations(a.get()));
    neosmart::SetEvent(b.get());
    EXPECT_EQ(0u, QueuedRegistrations(b.get()));
    EXPECT_TRUE(neosmart::IsEventSet(b.get()));
    EXPECT_EQ(recordsBefore + 1, neosmart::detail::LiveMultiWaitRecords());

    // Destroying an event releases the registrations it still holds.
    a.reset();
    EXPECT_EQ(recordsBefore, neosmart::detail::LiveMultiWaitRecords());
}

TEST(EventPrimitive, DestroyedEventsReleaseTheRecordsOfTimedOutWaits) {
    const long recordsBefore = neosmart::detail::LiveMultiWaitRecords();
    {
        Event a = MakeAuto();
        Event b = MakeAuto();
        Event c = MakeManual();
        neosmart_event_t list[] = {a.get(), b.get(), c.get()};
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(ETIMEDOUT, neosmart::WaitForMultipleEvents(list, 3, false, 1));
        }
        EXPECT_GT(neosmart::detail::LiveMultiWaitRecords(), recordsBefore);
    }
    EXPECT_EQ(recordsBefore, neosmart::detail::LiveMultiWaitRecords());
}

struct WaitAllCase {
    const char* name;
    bool aManual, aSet, bManual, bSet;
    int expectedResult, expectedIndex;
    bool aSetAfter, bSetAfter;
};

void PrintTo(const WaitAllCase& c, std::ostream* os) {
    *os << c.name;
}

class EventPrimitiveWaitAll : public ::testing::TestWithParam<WaitAllCase> {};

TEST_P(EventPrimitiveWaitAll, PollConsumesWhatItReports) {
    const WaitAllCase& c = GetParam();
    Event a(neosmart::CreateEvent(c.aManual, c.aSet));
    Event b(neosmart::CreateEvent(c.bManual, c.bSet));
    neosmart_event_t list[] = {a.get(), b.get()};
    int index = -2;
    EXPECT_EQ(c.expectedResult, neosmart::WaitForMultipleEvents(list, 2, true, 0, index));
    EXPECT_EQ(c.expectedIndex, index);
    EXPECT_EQ(c.aSetAfter, neosmart::IsEventSet(a.get()));
    EXPECT_EQ(c.bSetAfter, neosmart::IsEventSet(b.get()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventPrimitiveWaitAll,
    ::testing::Values(
        WaitAllCase{"BothAutoSet", false, true, false, true, 0, 0, false, false},
        WaitAllCase{"ManualAndAutoSet", true, true, false, true, 0, 0, true, false},
        WaitAllCase{"NoneSet", false, false, false, false, ETIMEDOUT, 2, false, false},
        // A wait for all that times out keeps what it consumed.
        WaitAllCase{"OnlyFirstSet", false, true, false, false, ETIMEDOUT, 1, false, false},
        WaitAllCase{"OnlyManualSet", true, true, false, false, ETIMEDOUT, 1, true, false}),
    [](const ::testing::TestParamInfo<WaitAllCase>& info) { return info.param.name; });

TEST(EventPrimitive, WaitForAllEndsOnlyWhenTheLastEventIsSet) {
    Event a = MakeAuto();
    Event b = MakeAuto();
    std::atomic<int> result{-1}, index{-2};
    std::atomic<bool> done{false};
    Threads threads([&] {
        neosmart::SetEvent(a.get());
        neosmart::SetEvent(b.get());
    });
    threads.Start([&] {
        neosmart_event_t list[] = {a.get(), b.get()};
        int i = -2;
        result = neosmart::WaitForMultipleEvents(list, 2, true, WAIT_INFINITE, i);
        index = i;
        done = true;
    });
    ASSERT_TRUE(
        WaitUntil([&] { return ActiveWaiters(a.get()) == 1 && ActiveWaiters(b.get()) == 1; }));
    neosmart::SetEvent(a.get());
    ASSERT_TRUE(WaitUntil([&] { return QueuedRegistrations(a.get()) == 0; }));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(1, ActiveWaiters(b.get()));

    neosmart::SetEvent(b.get());
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
    EXPECT_EQ(0, result.load());
    EXPECT_EQ(0, index.load());
    EXPECT_FALSE(neosmart::IsEventSet(a.get()));
    EXPECT_FALSE(neosmart::IsEventSet(b.get()));
}

TEST(EventPrimitive, ManualResetSetReachesMultiWaitsAndSingleWaitersAlike) {
    Event other = MakeAuto();
    Event m = MakeManual();
    std::atomic<int> results[4] = {{-1}, {-1}, {-1}, {-1}};
    std::atomic<int> indexes[2] = {{-2}, {-2}};
    {
        Threads threads([&] { neosmart::SetEvent(m.get()); });
        for (int i = 0; i < 2; ++i) {
            threads.Start([&, i] {
                neosmart_event_t list[] = {other.get(), m.get()};
                int index = -2;
                results[i] = neosmart::WaitForMultipleEvents(list, 2, false, 5000, index);
                indexes[i] = index;
            });
            threads.Start([&, i] { results[2 + i] = neosmart::WaitForEvent(m.get(), 5000); });
        }
        ASSERT_TRUE(WaitUntil([&] { return ActiveWaiters(m.get()) == 4; }));
        neosmart::SetEvent(m.get());
    }
    for (auto& r : results) EXPECT_EQ(0, r.load());
    for (auto& i : indexes) EXPECT_EQ(1, i.load());
    EXPECT_TRUE(neosmart::IsEventSet(m.get()));
    EXPECT_FALSE(neosmart::IsEventSet(other.get()));
}

// What the wake observer saw: how many wake-ups, and how many of them came
// while the event's lock was still held.
std::atomic<int> g_wakes{0};
std::atomic<int> g_wakesUnderLock{0};

void CountWake(neosmart_event_t event) {
    g_wakes++;
    if (neosmart::detail::IsEventLocked(event)) g_wakesUnderLock++;
}

// A set wakes the multi-waits it signalled only after it has released the
// event's lock: a woken waiter never has to queue behind the setter, and no
// record lock is ever taken under an event's lock.
TEST(EventPrimitive, SetWakesMultiWaitsAfterReleasingTheEventLock) {
    for (const bool manualReset : {false, true}) {
        SCOPED_TRACE(manualReset ? "manual reset" : "auto reset");
        g_wakes = 0;
        g_wakesUnderLock = 0;
        Event e = manualReset ? MakeManual() : MakeAuto();
        std::atomic<int> results[2] = {{-1}, {-1}};
        {
            Threads threads([&] {
                neosmart::detail::SetWakeObserver(nullptr);
                neosmart::SetEvent(e.get());
                neosmart::SetEvent(e.get());
            });
            for (auto& r : results) {
                threads.Start([&] {
                    neosmart_event_t list[] = {e.get()};
                    r = neosmart::WaitForMultipleEvents(list, 1, false, 5000);
                });
            }
            ASSERT_TRUE(WaitUntil([&] { return ActiveWaiters(e.get()) == 2; }));
            neosmart::detail::SetWakeObserver(&CountWake);
            // An auto-reset signal goes to one of the two; the second set
            // serves the other.
            neosmart::SetEvent(e.get());
            if (!manualReset) {
                ASSERT_TRUE(WaitUntil([&] { return ActiveWaiters(e.get()) == 1; }));
                neosmart::SetEvent(e.get());
            }
        }
        for (auto& r : results) EXPECT_EQ(0, r.load());
        EXPECT_EQ(2, g_wakes.load());
        EXPECT_EQ(0, g_wakesUnderLock.load());
    }
}

// A waiter may destroy the event as soon as its wait has returned, while the
// thread that set it is still inside SetEvent: the set touches nothing of
// the event once it has released the event's lock (the thread sanitizer
// reported the condition's signal racing the destruction).
TEST(EventPrimitive, AWaiterMayDestroyTheEventAsSoonAsItsWaitReturns) {
    for (const bool manualReset : {false, true}) {
        SCOPED_TRACE(manualReset ? "manual reset" : "auto reset");
        for (int round = 0; round < 200; ++round) {
            neosmart_event_t e = neosmart::CreateEvent(manualReset, false);
            ASSERT_NE(nullptr, e);
            std::thread setter([e] { neosmart::SetEvent(e); });
            EXPECT_EQ(0, neosmart::WaitForEvent(e, WAIT_INFINITE));
            EXPECT_EQ(0, neosmart::DestroyEvent(e));
            setter.join();
        }
    }
}

TEST(EventPrimitive, TimedWaitsTimeOutNoEarlierThanTheirDeadline) {
    Event a = MakeAuto();
    Event b = MakeManual();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ETIMEDOUT, neosmart::WaitForEvent(a.get(), 30));
    EXPECT_GE(ElapsedMs(start), 30);

    neosmart_event_t list[] = {a.get(), b.get()};
    int index = -2;
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(ETIMEDOUT, neosmart::WaitForMultipleEvents(list, 2, false, 30, index));
    EXPECT_GE(ElapsedMs(start), 30);
    EXPECT_EQ(-1, index);

    neosmart::SetEvent(b.get());
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(ETIMEDOUT, neosmart::WaitForMultipleEvents(list, 2, true, 30, index));
    EXPECT_GE(ElapsedMs(start), 30);
    EXPECT_EQ(1, index);
}

TEST(EventPrimitive, NullOrRepeatedEventIsRefusedBeforeAnythingIsConsumed) {
    std::vector<Event> events;
    std::vector<neosmart_event_t> raw;
    for (int i = 0; i < 20; ++i) {
        events.push_back(MakeAuto(true));
        raw.push_back(events.back().get());
    }
    auto allStillSet = [&] {
        for (auto& e : events) {
            if (!neosmart::IsEventSet(e.get())) return false;
        }
        return true;
    };
    // Long lists take another path through the check.
    std::vector<neosmart_event_t> longRepeated = raw;
    longRepeated.back() = raw[3];
    std::vector<neosmart_event_t> longWithNull = raw;
    longWithNull[10] = nullptr;
    struct Case {
        std::vector<neosmart_event_t> list;
        bool waitAll;
    };
    const std::vector<Case> cases = {
        {{raw[0], raw[1], raw[0]}, false},
        {{raw[0], raw[1], raw[1]}, true},
        {{raw[2], nullptr}, false},
        {{nullptr, raw[2]}, true},
        {longRepeated, false},
        {longRepeated, true},
        {longWithNull, false},
    };
    for (size_t n = 0; n < cases.size(); ++n) {
        const std::vector<neosmart_event_t>& list = cases[n].list;
        int index = -2;
        EXPECT_EQ(EINVAL,
                  neosmart::WaitForMultipleEvents(list.data(), static_cast<int>(list.size()),
                                                  cases[n].waitAll, 0, index))
            << "case " << n;
        EXPECT_EQ(-1, index) << "case " << n;
        EXPECT_TRUE(allStillSet()) << "case " << n;
        for (auto& e : events) EXPECT_EQ(0u, QueuedRegistrations(e.get())) << "case " << n;
    }
    int index = -2;
    EXPECT_EQ(EINVAL, neosmart::WaitForMultipleEvents(raw.data(), -1, false, 0, index));
}

struct DeadlineCase {
    timespec now;
    std::uint64_t ms;
    timespec expected;
};

TEST(EventPrimitive, DeadlinesCarryNanosecondsAndSaturateInsteadOfWrapping) {
    constexpr time_t kMax = std::numeric_limits<time_t>::max();
    const DeadlineCase cases[] = {
        {{12, 999999000}, 1, {13, 999000}},
        {{0, 0}, 0, {0, 0}},
        {{5, 0}, 1500, {6, 500000000}},
        {{7, 600000000}, 400, {8, 0}},
        // The largest finite time-out stays far in the future.
        {{100, 0}, WAIT_INFINITE - 1, {100 + 18446744073709551LL, 614000000}},
        {{kMax - 1, 999999999}, 1000, {kMax, 999999999}},
        {{kMax, 999999999}, 1, {kMax, 999999999}},
        {{kMax - 5, 0}, 5000, {kMax, 0}},
    };
    for (const DeadlineCase& c : cases) {
        const timespec got = neosmart::detail::AddMilliseconds(c.now, c.ms);
        EXPECT_EQ(c.expected.tv_sec, got.tv_sec) << c.now.tv_sec << " + " << c.ms;
        EXPECT_EQ(c.expected.tv_nsec, got.tv_nsec) << c.now.tv_sec << " + " << c.ms;
    }
}

TEST(EventPrimitive, LargestFiniteTimeOutSleepsUntilSet) {
    Event e = MakeAuto();
    std::atomic<int> single{-1}, multi{-1};
    {
        Threads threads([&] { neosmart::SetEvent(e.get()); });
        threads.Start([&] { single = neosmart::WaitForEvent(e.get(), WAIT_INFINITE - 1); });
        ASSERT_TRUE(WaitUntil([&] { return ActiveWaiters(e.get()) == 1; }));
        neosmart::SetEvent(e.get());
    }
    EXPECT_EQ(0, single.load());
    neosmart::ResetEvent(e.get());
    {
        Threads threads([&] { neosmart::SetEvent(e.get()); });
        threads.Start([&] {
            neosmart_event_t list[] = {e.get()};
            multi = neosmart::WaitForMultipleEvents(list, 1, false, WAIT_INFINITE - 1);
        });
        ASSERT_TRUE(WaitUntil([&] { return ActiveWaiters(e.get()) == 1; }));
        neosmart::SetEvent(e.get());
    }
    EXPECT_EQ(0, multi.load());
}

}  // namespace
