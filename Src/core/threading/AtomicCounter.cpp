#include "core/threading/AtomicCounter.h"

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

}  // namespace ywCore
