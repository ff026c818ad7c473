#include "core/threading/EventPrimitive.h"

#include <errno.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <memory>
#include <vector>

namespace neosmart {

namespace {

constexpr long kNanosPerSecond = 1000000000L;
constexpr long kNanosPerMilli = 1000000L;

std::atomic<long> g_liveRecords{0};
std::atomic<detail::WakeObserver> g_wakeObserver{nullptr};

void NotifyWakeObserver(neosmart_event_t event) {
    const detail::WakeObserver observer = g_wakeObserver.load(std::memory_order_acquire);
    if (observer) observer(event);
}

// Holds a pthread mutex from construction until unlock() or destruction.
class MutexLock {
public:
    explicit MutexLock(pthread_mutex_t& m) : m_mutex(m) { pthread_mutex_lock(&m_mutex); }
    ~MutexLock() {
        if (m_locked) pthread_mutex_unlock(&m_mutex);
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void unlock() {
        pthread_mutex_unlock(&m_mutex);
        m_locked = false;
    }

private:
    pthread_mutex_t& m_mutex;
    bool m_locked = true;
};

// A condition whose timed waits take monotonic deadlines, so that a step of
// the time of day neither stretches nor cuts a wait short.
int InitMonotonicCondition(pthread_cond_t* cond) {
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0) return rc;
    rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0) rc = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return rc;
}

timespec DeadlineAfter(std::uint64_t milliseconds) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return detail::AddMilliseconds(now, milliseconds);
}

// Sleeps on cond until woken or until the deadline (none for the unlimited
// time-out). Returns 0 or the wait's error (ETIMEDOUT at the deadline).
int SleepOn(pthread_cond_t& cond, pthread_mutex_t& lock, std::uint64_t milliseconds,
            const timespec& deadline) {
    if (milliseconds == WAIT_INFINITE) return pthread_cond_wait(&cond, &lock);
    return pthread_cond_timedwait(&cond, &lock, &deadline);
}

}  // namespace

// The record of one WaitForMultipleEvents call. Shared by the call and by
// every registration that points at it; the last of them frees it, which can
// be after the call has returned.
//
// Sets reach a record through one atomic word, never through its lock while
// they hold an event's lock, and the call never holds the record's lock
// while it takes an event's lock: the two kinds of lock are never nested in
// opposite orders. The lock only closes the gap between the waiter's last
// look at the word and its sleep.
struct neosmart_multiwait_t_ {
    // Wait for any: the word is kWaiting until an event fires it (then the
    // event's position) or the call ends without one (then kEnded).
    static constexpr std::int64_t kWaiting = -1;
    static constexpr std::int64_t kEnded = -2;
    // Wait for all: the word counts the events not yet signalled; the call
    // adds kEndedBit when it ends, after which no set counts any more.
    static constexpr std::int64_t kEndedBit = std::int64_t{1} << 62;

    pthread_mutex_t lock;
    pthread_cond_t cond;
    const bool waitAll;
    std::atomic<std::int64_t> word;
    bool valid = false;

    neosmart_multiwait_t_(int count, bool all) : waitAll(all), word(all ? count : kWaiting) {
        if (pthread_mutex_init(&lock, nullptr) != 0) return;
        if (InitMonotonicCondition(&cond) != 0) {
            pthread_mutex_destroy(&lock);
            return;
        }
        valid = true;
        g_liveRecords.fetch_add(1, std::memory_order_relaxed);
    }
    ~neosmart_multiwait_t_() {
        if (!valid) return;
        pthread_cond_destroy(&cond);
        pthread_mutex_destroy(&lock);
        g_liveRecords.fetch_sub(1, std::memory_order_relaxed);
    }
    neosmart_multiwait_t_(const neosmart_multiwait_t_&) = delete;
    neosmart_multiwait_t_& operator=(const neosmart_multiwait_t_&) = delete;

    // Hands a signal of the event at position to this record. False when the
    // record takes no more signals: the call has ended, or (wait for any)
    // another event has fired it.
    bool TryDeliver(int position) {
        std::int64_t w = word.load(std::memory_order_acquire);
        if (!waitAll) {
            return w == kWaiting &&
                   word.compare_exchange_strong(w, position, std::memory_order_acq_rel);
        }
        while ((w & kEndedBit) == 0) {
            if (word.compare_exchange_weak(w, w - 1, std::memory_order_acq_rel)) return true;
        }
        return false;
    }

    // No set can give this record anything any more.
    bool Ended() const {
        const std::int64_t w = word.load(std::memory_order_acquire);
        return waitAll ? (w & kEndedBit) != 0 : w != kWaiting;
    }

    // The wait is satisfied.
    bool Done() const {
        const std::int64_t w = word.load(std::memory_order_acquire);
        return waitAll ? w == 0 : w != kWaiting;
    }

    // Closes the record for further sets and returns the final index: the
    // position that fired (-1 for none) or the number of events missing.
    int Finish() {
        if (!waitAll) {
            std::int64_t w = kWaiting;
            if (word.compare_exchange_strong(w, kEnded, std::memory_order_acq_rel)) return -1;
            return static_cast<int>(w);
        }
        return static_cast<int>(word.fetch_or(kEndedBit, std::memory_order_acq_rel) & ~kEndedBit);
    }

    // Wakes the calling thread after a successful TryDeliver. Taking the lock
    // orders the delivery before the waiter's next look at the word, or
    // after it has gone to sleep.
    void Wake() {
        pthread_mutex_lock(&lock);
        pthread_mutex_unlock(&lock);
        pthread_cond_signal(&cond);
    }
};

struct neosmart_registration_t_ {
    std::shared_ptr<neosmart_multiwait_t_> record;
    int position;
};

struct neosmart_event_t_ {
    bool autoReset = false;
    pthread_cond_t cond;
    pthread_mutex_t lock;
    bool state = false;
    std::deque<neosmart_registration_t_> registrations;
    // Threads asleep in WaitForEvent.
    int sleepers = 0;
};

namespace {

bool RecordEnded(const neosmart_registration_t_& r) {
    return r.record->Ended();
}

// Drops the registrations of multi-waits that take no more signals; the
// event's lock is held. A record is freed with its last registration.
void RemoveEndedRegistrations(neosmart_event_t event) {
    auto& q = event->registrations;
    q.erase(std::remove_if(q.begin(), q.end(), RecordEnded), q.end());
}

// The event's lock is held. Takes a pending signal, or sleeps until one
// comes or the time runs out.
int LockedWaitStep(neosmart_event_t event, std::uint64_t milliseconds) {
    if (event->state) {
        if (event->autoReset) event->state = false;
        return 0;
    }
    if (milliseconds == 0) return ETIMEDOUT;

    timespec deadline{};
    if (milliseconds != WAIT_INFINITE) deadline = DeadlineAfter(milliseconds);
    for (;;) {
        ++event->sleepers;
        const int rc = SleepOn(event->cond, event->lock, milliseconds, deadline);
        --event->sleepers;
        // A signal that races with the deadline stays pending for the next
        // wait.
        if (rc != 0) return rc;
        if (event->state) {
            if (event->autoReset) event->state = false;
            return 0;
        }
        // Spurious wake-up, or another waiter took the signal first.
    }
}

// True when some event is null or appears twice. A repeated event has no
// sound meaning (a wait for all would need it signalled twice), so such a
// call is refused before anything is polled.
bool HasNullOrRepeatedEvent(const neosmart_event_t* events, int count) {
    constexpr int kQuadraticLimit = 16;
    if (count <= kQuadraticLimit) {
        for (int i = 0; i < count; ++i) {
            if (!events[i]) return true;
            for (int j = 0; j < i; ++j) {
                if (events[j] == events[i]) return true;
            }
        }
        return false;
    }
    std::vector<neosmart_event_t> sorted(events, events + count);
    std::sort(sorted.begin(), sorted.end());
    if (sorted.front() == nullptr) return true;
    return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

}  // namespace

neosmart_event_t CreateEvent(bool manualReset, bool initialState) {
    std::unique_ptr<neosmart_event_t_> event(new neosmart_event_t_);
    event->autoReset = !manualReset;
    int rc = pthread_mutex_init(&event->lock, nullptr);
    if (rc != 0) {
        errno = rc;
        return nullptr;
    }
    rc = InitMonotonicCondition(&event->cond);
    if (rc != 0) {
        pthread_mutex_destroy(&event->lock);
        errno = rc;
        return nullptr;
    }
    neosmart_event_t result = event.release();
    if (initialState) SetEvent(result);
    return result;
}

int DestroyEvent(neosmart_event_t event) {
    if (!event) return EINVAL;
    {
        MutexLock guard(event->lock);
        RemoveEndedRegistrations(event);
    }
    pthread_cond_destroy(&event->cond);
    pthread_mutex_destroy(&event->lock);
    // Registrations of waits still in progress are released with the queue;
    // their records live on while their calls hold them.
    delete event;
    return 0;
}

int SetEvent(neosmart_event_t event) {
    if (!event) return EINVAL;
    MutexLock guard(event->lock);
    event->state = true;
    auto& q = event->registrations;

    if (event->autoReset) {
        // Multi-waits first, oldest registration first; the first that takes
        // the signal consumes it. The others stay registered.
        std::shared_ptr<neosmart_multiwait_t_> taker;
        while (!q.empty()) {
            neosmart_registration_t_ reg = std::move(q.front());
            q.pop_front();
            if (reg.record->TryDeliver(reg.position)) {
                event->state = false;
                taker = std::move(reg.record);
                break;
            }
        }
        // The condition is signalled under the event's lock: a waiter that
        // sees the signal may destroy the event as soon as it has the lock,
        // so nothing of the event is touched once the lock is released.
        if (!taker) pthread_cond_signal(&event->cond);
        guard.unlock();
        // taker keeps the record alive while its waiter is woken.
        if (taker) {
            NotifyWakeObserver(event);
            taker->Wake();
        }
        return 0;
    }

    // Deliveries happen under the lock, in queue order; the wake-ups wait
    // until it is released, as for an auto-reset event. The list holds each
    // signalled record alive until its waiter has been woken.
    std::vector<std::shared_ptr<neosmart_multiwait_t_>> signalled;
    for (auto& reg : q) {
        if (reg.record->TryDeliver(reg.position)) signalled.push_back(std::move(reg.record));
    }
    q.clear();
    // Under the lock, as for an auto-reset event: the event may be gone once
    // the lock is released.
    pthread_cond_broadcast(&event->cond);
    guard.unlock();
    for (const auto& record : signalled) {
        NotifyWakeObserver(event);
        record->Wake();
    }
    return 0;
}

int ResetEvent(neosmart_event_t event) {
    if (!event) return EINVAL;
    MutexLock guard(event->lock);
    event->state = false;
    return 0;
}

bool IsEventSet(neosmart_event_t event) {
    if (!event) return false;
    MutexLock guard(event->lock);
    return event->state;
}

int WaitForEvent(neosmart_event_t event, std::uint64_t milliseconds) {
    if (!event) return EINVAL;
    MutexLock guard(event->lock);
    return LockedWaitStep(event, milliseconds);
}

int WaitForMultipleEvents(const neosmart_event_t* events, int count, bool waitAll,
                          std::uint64_t milliseconds, int& index) {
    index = -1;
    if (count < 0 || (count > 0 && !events)) return EINVAL;
    if (HasNullOrRepeatedEvent(events, count)) return EINVAL;

    auto record = std::make_shared<neosmart_multiwait_t_>(count, waitAll);
    if (!record->valid) return EAGAIN;

    // Poll in order: take what is signalled, register with the rest. A wait
    // for any stops at the first event that fires it, whether found here or
    // delivered meanwhile by a set of an event registered earlier.
    for (int i = 0; i < count; ++i) {
        neosmart_event_t event = events[i];
        MutexLock eventGuard(event->lock);
        RemoveEndedRegistrations(event);
        if (!waitAll && record->Done()) break;
        if (!event->state) {
            event->registrations.push_back(neosmart_registration_t_{record, i});
            continue;
        }
        if (record->TryDeliver(i)) {
            if (event->autoReset) event->state = false;
        }
        if (!waitAll) break;
    }

    int rc = 0;
    if (milliseconds != 0 && !record->Done()) {
        timespec deadline{};
        if (milliseconds != WAIT_INFINITE) deadline = DeadlineAfter(milliseconds);
        MutexLock recordGuard(record->lock);
        while (!record->Done()) {
            rc = SleepOn(record->cond, record->lock, milliseconds, deadline);
            if (rc != 0) break;
        }
    }

    // After Finish no set gives the record anything; a set that reached it
    // as the deadline passed is reported, not lost.
    index = record->Finish();
    const bool satisfied = waitAll ? index == 0 : index != -1;
    if (satisfied) return 0;
    return rc != 0 ? rc : ETIMEDOUT;
}

int WaitForMultipleEvents(const neosmart_event_t* events, int count, bool waitAll,
                          std::uint64_t milliseconds) {
    int index = -1;
    return WaitForMultipleEvents(events, count, waitAll, milliseconds, index);
}

namespace detail {

timespec AddMilliseconds(const timespec& now, std::uint64_t milliseconds) noexcept {
    constexpr time_t kMaxSeconds = std::numeric_limits<time_t>::max();
    const timespec kLatest{kMaxSeconds, kNanosPerSecond - 1};

    const std::uint64_t addSeconds = milliseconds / 1000;
    long nanos = now.tv_nsec + static_cast<long>(milliseconds % 1000) * kNanosPerMilli;
    std::uint64_t carry = 0;
    if (nanos >= kNanosPerSecond) {
        nanos -= kNanosPerSecond;
        carry = 1;
    }
    const std::uint64_t base = now.tv_sec > 0 ? static_cast<std::uint64_t>(now.tv_sec) : 0;
    const std::uint64_t room = static_cast<std::uint64_t>(kMaxSeconds) - base;
    if (addSeconds > room || carry > room - addSeconds) return kLatest;
    timespec deadline{};
    deadline.tv_sec = static_cast<time_t>(base + addSeconds + carry);
    deadline.tv_nsec = nanos;
    return deadline;
}

int ActiveWaiters(neosmart_event_t event) {
    MutexLock guard(event->lock);
    int n = event->sleepers;
    for (const auto& reg : event->registrations) {
        if (!RecordEnded(reg)) ++n;
    }
    return n;
}

std::size_t QueuedRegistrations(neosmart_event_t event) {
    MutexLock guard(event->lock);
    return event->registrations.size();
}

long LiveMultiWaitRecords() noexcept {
    return g_liveRecords.load(std::memory_order_relaxed);
}

bool IsEventLocked(neosmart_event_t event) {
    if (pthread_mutex_trylock(&event->lock) != 0) return true;
    pthread_mutex_unlock(&event->lock);
    return false;
}

void SetWakeObserver(WakeObserver observer) noexcept {
    g_wakeObserver.store(observer, std::memory_order_release);
}

}  // namespace detail

}  // namespace neosmart
