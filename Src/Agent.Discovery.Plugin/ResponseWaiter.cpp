#include "Agent.Discovery.Plugin/ResponseWaiter.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "core/logging/logsite.h"

namespace {

// The longest single wait; a longer time-out is waited in such slices.
constexpr std::int64_t kSliceMs = 24LL * 3600 * 1000;

// The deadline of a wait, saturated far below the clock's end so that a huge
// time-out stays finite without overflowing.
std::chrono::steady_clock::time_point DeadlineAfter(std::uint64_t timeoutSeconds) {
    constexpr std::uint64_t kLongestWaitSeconds = 100ULL * 365 * 24 * 3600;
    const std::uint64_t seconds =
        timeoutSeconds < kLongestWaitSeconds ? timeoutSeconds : kLongestWaitSeconds;
    return std::chrono::steady_clock::now() +
           std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

}  // namespace

void ResponseWaiter::Expect(const utf_string& messageId) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_awaited[messageId] = Entry();
}

void ResponseWaiter::Forget(const utf_string& messageId) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_awaited.erase(messageId);
}

void ResponseWaiter::NotifyResponseReceived(zv::agent::MessagePtr answer) {
    YW_LOG_INFO << "msgId [" << answer->GetMessageId() << "]";
    const utf_string respondsTo = answer->GetResponseTo();
    std::lock_guard<std::mutex> guard(m_lock);
    const auto entry = m_awaited.find(respondsTo);
    if (entry == m_awaited.end()) {
        YW_LOG_VERBOSE << "response to [" << respondsTo << "] is not awaited, discarded";
        return;
    }
    entry->second.answered = true;
    entry->second.status = answer->GetResponseStatus();
    entry->second.arrived->set();
}

bool ResponseWaiter::WaitForResponse(const utf_string& messageId, std::uint64_t timeoutSeconds,
                                     ywCore::event_handle_t stopEvent) {
    const auto deadline = DeadlineAfter(timeoutSeconds);
    std::shared_ptr<ywCore::manualresetevent> arrived;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A wait without Expect still counts from now on.
        arrived = m_awaited.try_emplace(messageId).first->second.arrived;
    }
    // The answer first: when both are set, an answer that is there wins.
    std::vector<ywCore::event_handle_t> events{arrived->GetHandle()};
    if (stopEvent) events.push_back(std::move(stopEvent));
    for (;;) {
        // Rounded up, so that the wait never ends before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // In slices that stay finite; the deadline decides the end.
        const DWORD sliceMs =
            left.count() <= 0 ? 0
                              : static_cast<DWORD>(std::min<std::int64_t>(left.count(), kSliceMs));
        const DWORD rc = ywCore::WaitForMultipleEvents(static_cast<DWORD>(events.size()),
                                                       events.data(), false, sliceMs);
        if (rc == 1) {
            YW_LOG_INFO << "stopped while waiting for the response to [" << messageId << "]";
        }
        if (rc != WAIT_TIMEOUT || sliceMs == 0) break;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    const auto entry = m_awaited.find(messageId);
    if (entry == m_awaited.end()) return false;
    const bool valid = entry->second.answered && entry->second.status == zv::agent::ValidResponse;
    m_awaited.erase(entry);
    return valid;
}
