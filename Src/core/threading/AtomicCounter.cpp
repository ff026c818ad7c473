#include "core/threading/AtomicCounter.h"

#include <utility>

namespace ywCore {

std::int64_t AtomicCounter_t::increment() {
    const std::int64_t before = m_counter.fetch_add(1);
    if (before == 0) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_counter.load() != 0) m_zero.reset();
    }
    return before + 1;
}

std::int64_t AtomicCounter_t::decrement() {
    const std::int64_t before = m_counter.fetch_sub(1);
    if (before == 1) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_counter.load() == 0) m_zero.set();
    }
    return before - 1;
}

DWORD AtomicCounter_t::WaitForZero(DWORD milliseconds) const {
    return WaitForSingleEvent(m_zero.GetHandle(), milliseconds);
}

AutoAtomicCounter_t::AutoAtomicCounter_t(std::shared_ptr<AtomicCounter_t> counter)
    : m_counter(std::move(counter)) {
    if (m_counter) m_counter->increment();
}

AutoAtomicCounter_t::AutoAtomicCounter_t(const AutoAtomicCounter_t& other)
    : m_counter(other.m_counter) {
    if (m_counter) m_counter->increment();
}

AutoAtomicCounter_t::AutoAtomicCounter_t(AutoAtomicCounter_t&& other) noexcept
    : m_counter(std::move(other.m_counter)) {
    other.m_counter.reset();
}

AutoAtomicCounter_t& AutoAtomicCounter_t::operator=(const AutoAtomicCounter_t& other) {
    if (this != &other) {
        // Count the new one before dropping the old, so that assigning a
        // holder of the same counter never passes through 0.
        std::shared_ptr<AtomicCounter_t> counter = other.m_counter;
        if (counter) counter->increment();
        Release();
        m_counter = std::move(counter);
    }
    return *this;
}

AutoAtomicCounter_t& AutoAtomicCounter_t::operator=(AutoAtomicCounter_t&& other) noexcept {
    if (this != &other) {
        Release();
        m_counter = std::move(other.m_counter);
        other.m_counter.reset();
    }
    return *this;
}

AutoAtomicCounter_t::~AutoAtomicCounter_t() {
    Release();
}

void AutoAtomicCounter_t::Release() noexcept {
    if (!m_counter) return;
    m_counter->decrement();
    m_counter.reset();
}

}  // namespace ywCore
