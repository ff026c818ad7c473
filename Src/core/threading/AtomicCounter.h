#pragma once
// A shared countdown: an atomic counter with a manual-reset event that is
// set while the counter is 0 after a count down.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/base/types.h"
#include "core/threading/ResetEvents.h"

namespace ywCore {

class AtomicCounter_t {
public:
    // Counter 0, zero event not set.
    AtomicCounter_t() = default;

    AtomicCounter_t(const AtomicCounter_t&) = delete;
    AtomicCounter_t& operator=(const AtomicCounter_t&) = delete;

    // Adds 1; leaving 0 resets the zero event. Returns the new value.
    std::int64_t increment();
    // Subtracts 1; reaching 0 sets the zero event. Returns the new value.
    std::int64_t decrement();
    std::int64_t get() const noexcept { return m_counter.load(); }

    // The zero event, to wait on alone or together with other events.
    event_handle_t GetZeroEvent() const { return m_zero.GetHandle(); }
    // WaitForSingleEvent on the zero event: 0, WAIT_TIMEOUT or a failure.
    DWORD WaitForZero(DWORD milliseconds) const;

private:
    std::atomic<std::int64_t> m_counter{0};
    manualresetevent m_zero;
    // Serialises the event's transitions, so that a racing increment and
    // decrement leave the event matching the counter.
    std::mutex m_lock;
};

// Holds one count of a shared counter for as long as it, or a copy, lives:
// made or copied with a counter it adds one, released or destroyed it drops
// its one. An empty holder counts nothing.
class AutoAtomicCounter_t {
public:
    AutoAtomicCounter_t() = default;
    explicit AutoAtomicCounter_t(std::shared_ptr<AtomicCounter_t> counter);
    AutoAtomicCounter_t(const AutoAtomicCounter_t& other);
    // The moved-from holder is left empty; the count moves with the pointer.
    AutoAtomicCounter_t(AutoAtomicCounter_t&& other) noexcept;
    AutoAtomicCounter_t& operator=(const AutoAtomicCounter_t& other);
    AutoAtomicCounter_t& operator=(AutoAtomicCounter_t&& other) noexcept;
    ~AutoAtomicCounter_t();

    // Drops the held count and the counter; nothing for an empty holder.
    void Release() noexcept;
    const std::shared_ptr<AtomicCounter_t>& GetCounter() const noexcept { return m_counter; }
    // The counter's current count, 0 for an empty holder.
    std::int64_t Count() const noexcept { return m_counter ? m_counter->get() : 0; }
    explicit operator bool() const noexcept { return static_cast<bool>(m_counter); }

private:
    std::shared_ptr<AtomicCounter_t> m_counter;
};

}  // namespace ywCore
