#include "Agent.Discovery.Plugin/ResponseWaiter.h"

#include <chrono>

#include "core/logging/logsite.h"

namespace {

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
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto entry = m_awaited.find(respondsTo);
        if (entry == m_awaited.end()) {
            YW_LOG_VERBOSE << "response to [" << respondsTo << "] is not awaited, discarded";
            return;
        }
        entry->second.answered = true;
        entry->second.status = answer->GetResponseStatus();
    }
    m_answered.notify_all();
}

bool ResponseWaiter::WaitForResponse(const utf_string& messageId, std::uint64_t timeoutSeconds) {
    const auto deadline = DeadlineAfter(timeoutSeconds);
    std::unique_lock<std::mutex> guard(m_lock);
    // A wait without Expect still counts from now on.
    const auto entry = m_awaited.try_emplace(messageId).first;
    const bool answered =
        m_answered.wait_until(guard, deadline, [&entry] { return entry->second.answered; });
    const bool valid = answered && entry->second.status == zv::agent::ValidResponse;
    m_awaited.erase(entry);
    return valid;
}
