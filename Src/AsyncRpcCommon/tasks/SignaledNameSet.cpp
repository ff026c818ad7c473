#include "AsyncRpcCommon/tasks/SignaledNameSet.h"

#include "core/threading/Stopwatch.h"

namespace ywAsyncRpcCommon {

std::size_t SignaledNameSet_t::Add(const utf_string& name) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_names.insert(name);
    m_event.set();
    return m_names.size();
}

bool SignaledNameSet_t::Contains(const utf_string& name) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_names.count(name) != 0;
}

DWORD SignaledNameSet_t::WaitFor(const utf_string& name, DWORD timeoutMs) {
    if (Contains(name)) return 0;
    const ywCore::CountdownTimer_t countdown(timeoutMs);
    for (;;) {
        const DWORD waited = ywCore::WaitForSingleEvent(m_event.GetHandle(), timeoutMs);
        if (Contains(name)) return 0;
        // A wait that failed fails again at once: retrying it would spin.
        if (waited != 0 && waited != WAIT_TIMEOUT) return WAIT_FAILED;
        if (countdown.GetRemainingMs(0) == 0) return WAIT_TIMEOUT;
    }
}

void SignaledNameSet_t::Remove(const utf_string& name) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_names.erase(name);
}

void SignaledNameSet_t::Clear() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_names.clear();
}

}  // namespace ywAsyncRpcCommon
