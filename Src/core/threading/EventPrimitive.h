#pragma once
// Win32-style events (manual-reset or auto-reset) on one mutex and one
// condition each, with a wait for one event and a wait for several at once
// ("any" or "all").
//
// A thread that waits for several events sleeps on a record of its own; each
// event keeps a queue of registrations of the records that wait for it, and
// a set serves those registrations (oldest first) before single-event
// waiters. An auto-reset signal is therefore taken by exactly one waiter, and
// a waiter that reports an auto-reset event as signalled has consumed it.
//
// All deadlines run on the monotonic clock. Results are errno-style: 0 for
// success, ETIMEDOUT (110) when the time ran out, EINVAL for a call that
// cannot be served (null event, negative count, an event named twice in one
// multi-wait).
#include <time.h>

#include <cstddef>
#include <cstdint>

namespace neosmart {

struct neosmart_event_t_;
using neosmart_event_t = neosmart_event_t_*;

// The time-out (milliseconds) that waits without limit. 0 tests without
// waiting; every other value is a finite time-out.
constexpr std::uint64_t WAIT_INFINITE = ~static_cast<std::uint64_t>(0);

// Never returns null for want of memory (the allocator's exception passes);
// returns null with errno set when the system cannot set up the mutex or the
// condition.
neosmart_event_t CreateEvent(bool manualReset = false, bool initialState = false);

// Frees the event and releases every registration it still holds. No thread
// may wait on the event any more.
int DestroyEvent(neosmart_event_t event);

int SetEvent(neosmart_event_t event);
int ResetEvent(neosmart_event_t event);
bool IsEventSet(neosmart_event_t event);

// 0 when the event is (or becomes) signalled, consuming an auto-reset
// signal; ETIMEDOUT when the time runs out; otherwise the error of the
// condition wait.
int WaitForEvent(neosmart_event_t event, std::uint64_t milliseconds = WAIT_INFINITE);

// Waits for any or all of count events. index receives, for a wait for any,
// the position of the event that ended the wait (-1 when none did) and, for
// a wait for all, the number of events still not signalled (0 on success).
// Auto-reset signals taken by a wait for all are not given back when it
// times out.
int WaitForMultipleEvents(const neosmart_event_t* events, int count, bool waitAll,
                          std::uint64_t milliseconds, int& index);
int WaitForMultipleEvents(const neosmart_event_t* events, int count, bool waitAll,
                          std::uint64_t milliseconds);

namespace detail {

// now plus the time-out, with the nanoseconds carried into the seconds;
// saturates at the largest representable time instead of wrapping.
timespec AddMilliseconds(const timespec& now, std::uint64_t milliseconds) noexcept;

// Diagnostics for tests (each read under the event's lock).
// Threads asleep in WaitForEvent on this event plus registrations of
// multi-waits that still wait for it: the waiters a set can reach.
int ActiveWaiters(neosmart_event_t event);
// All registrations in the event's queue, including those of ended waits.
std::size_t QueuedRegistrations(neosmart_event_t event);
// Multi-wait records alive in the process.
long LiveMultiWaitRecords() noexcept;
// True when some thread holds the event's lock (a try-lock fails).
bool IsEventLocked(neosmart_event_t event);

// Called on the setting thread right before a set wakes a multi-wait it has
// signalled, with the event being set; null (the default) calls nothing.
// Lets tests look at the event at that moment.
using WakeObserver = void (*)(neosmart_event_t event);
void SetWakeObserver(WakeObserver observer) noexcept;

}  // namespace detail

}  // namespace neosmart
