#include "AsyncRpcCommon/queues/SessionQueue.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"

namespace ywAsyncRpcCommon {

namespace {

constexpr DWORD kDuplicateSession = 6;
constexpr std::int64_t kSessionTimeoutCode = 110;
constexpr const utf_char* kSessionTimeoutText = "Data session timeout";

// For log lines only (evaluated when the line is written): the name and
// length of a session's data object; a length that cannot be read shows as 0
// rather than failing the operation that logs it.
utf_string NameOf(const SessionEntry_ptr_t& entry) {
    const IDataExchange_ptr_t data = entry->GetData();
    return data ? data->GetName() : utf_string();
}

IDataExchange::position_t LengthOf(const SessionEntry_ptr_t& entry) {
    const IDataExchange_ptr_t data = entry->GetData();
    if (!data) return 0;
    try {
        return data->Length();
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace

SessionQueue_t::SessionQueue_t(const IDataCreator_ptr_t& creator)
    : m_created(TimeStamp_t::Now()),
      m_creator(creator ? creator : std::make_shared<DefaultDataCreator>()),
      m_updated(m_created),
      m_lastThrottleTime(ProcessTimeNow()),
      m_lastSent(-std::numeric_limits<double>::infinity()) {}

utf_string SessionQueue_t::Add(const IDataExchange_ptr_t& data) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_dead) {
        YW_LOG_VERBOSE << "queue was dropped, nothing added.";
        return utf_string();
    }
    const utf_string id = AddImpl(data, utf_string())->first;
    m_resumeEvent.set();
    YW_LOG_VERBOSE << "resumeEvent signalled.";
    return id;
}

SessionQueue_t::sessions_t::iterator SessionQueue_t::AddImpl(const IDataExchange_ptr_t& data,
                                                             const utf_string& id) {
    if (m_dead) return m_sessions.end();
    auto entry = std::make_shared<SessionEntry_t>(data, id);
    const auto inserted = m_sessions.emplace(entry->GetSessionId(), entry);
    if (!inserted.second) {
        throw w32_exception(utf_string(__PRETTY_FUNCTION__) +
                                " - attempt to add duplicate session: " + entry->GetSessionId(),
                            kDuplicateSession);
    }
    m_order.push_back(entry->GetSessionId());
    // The queue's last activity is the moment the session was made: one
    // clock reading serves both.
    m_updated = entry->GetCreated();
    return inserted.first;
}

const utf_string& SessionQueue_t::GetSessionImpl() {
    static const utf_string kNone;
    while (!m_order.empty()) {
        const utf_string& id = m_order.front();
        const auto it = m_sessions.find(id);
        if (it != m_sessions.end()) {
            YW_LOG_VERBOSE << "found data to send [" << NameOf(it->second) << "], size ["
                           << LengthOf(it->second) << "], session [" << id << "]";
            return id;
        }
        m_order.pop_front();
    }
    return kNone;
}

SessionQueue_t::RemoveSession_rc_t SessionQueue_t::RemoveKeySession(const utf_string& id) {
    RemoveSession_rc_t rc;
    const auto it = m_sessions.find(id);
    if (it == m_sessions.end()) {
        YW_LOG_VERBOSE << "failed to remove session [" << id << "]";
        return rc;
    }
    YW_LOG_VERBOSE << "removing session [" << id << "], data [" << NameOf(it->second) << "], size ["
                   << LengthOf(it->second) << "]";
    rc.removed = true;
    rc.entry = it->second;
    m_sessions.erase(it);
    return rc;
}

bool SessionQueue_t::RemoveOrderSession(const utf_string& id) {
    const auto it = std::find_if(m_order.begin(), m_order.end(), [&](const utf_string& entry) {
        return detail::EqualsIgnoringCase(entry, id);
    });
    if (it == m_order.end()) {
        YW_LOG_VERBOSE << "failed to remove session [" << id << "]";
        return false;
    }
    m_order.erase(it);
    YW_LOG_VERBOSE << "removed session [" << id << "]";
    return true;
}

bool SessionQueue_t::RemoveSessionImpl(const utf_string& id, SessionResults_t& results, int status,
                                       std::int64_t errorCode, const utf_string& errorMessage) {
    const RemoveSession_rc_t rc = RemoveKeySession(id);
    if (rc.removed) results.emplace_back(rc.entry, status, errorCode, errorMessage);
    const bool ordered = RemoveOrderSession(id);
    Touch();
    return rc.removed || ordered;
}

bool SessionQueue_t::RemoveSession(const utf_string& id, SessionResults_t& results, int status,
                                   std::int64_t errorCode, const utf_string& errorMessage) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return RemoveSessionImpl(id, results, status, errorCode, errorMessage);
}

std::size_t SessionQueue_t::RemoveAllSessions(SessionResults_t& results, int status,
                                              std::int64_t errorCode,
                                              const utf_string& errorMessage) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    std::vector<utf_string> ids;
    for (const auto& entry : m_sessions) ids.push_back(entry.first);
    const std::size_t before = results.size();
    for (const auto& id : ids) RemoveSessionImpl(id, results, status, errorCode, errorMessage);
    return results.size() - before;
}

std::size_t SessionQueue_t::RemoveExpiredSessions(SessionResults_t& results, double threshold) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const std::size_t before = results.size();
    if (m_lastSent >= threshold) {
        // The peer is exchanging: only the session being sent can idle out.
        // The sessions behind it have not had their turn yet; the next one
        // starts its own time when it becomes the one being sent.
        const utf_string head = GetSessionImpl();
        if (head.empty()) return 0;
        const SessionEntry_ptr_t entry = m_sessions.find(head)->second;
        if (entry->GetLastAccess().GetProcessSeconds() >= threshold) return 0;
        RemoveSessionImpl(head, results, kSessionTimeout, kSessionTimeoutCode, kSessionTimeoutText);
        const utf_string next = GetSessionImpl();
        if (!next.empty()) m_sessions.find(next)->second->RestartIdleTime();
        return results.size() - before;
    }
    std::vector<utf_string> ids;
    for (const auto& entry : m_sessions) {
        if (entry.second->GetLastAccess().GetProcessSeconds() < threshold) {
            ids.push_back(entry.first);
        }
    }
    for (const auto& id : ids) {
        RemoveSessionImpl(id, results, kSessionTimeout, kSessionTimeoutCode, kSessionTimeoutText);
    }
    return results.size() - before;
}

std::size_t SessionQueue_t::GetSize() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_sessions.size();
}

bool SessionQueue_t::HasData() {
    return GetSize() != 0;
}

TimeStamp_t SessionQueue_t::GetUpdated() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_updated;
}

void SessionQueue_t::Touch() {
    m_updated.SetNow();
}

bool SessionQueue_t::IsExpired(double threshold) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_sessions.empty() && threshold > m_updated.GetProcessSeconds();
}

SessionQueue_t::ExpiryPass_t SessionQueue_t::ExpireIdle(double threshold,
                                                        SessionResults_t& results) {
    ExpiryPass_t pass;
    std::unique_lock<std::recursive_mutex> lock(m_lock, std::try_to_lock);
    if (!lock.owns_lock()) {
        pass.inUse = true;
        return pass;
    }
    RemoveExpiredSessions(results, threshold);
    if (IsExpired(threshold)) {
        m_dead = true;
        pass.expired = true;
    }
    return pass;
}

void SessionQueue_t::MarkDead() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_dead = true;
}

bool SessionQueue_t::IsDead() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_dead;
}

void SessionQueue_t::SetDataEvent(const ywCore::event_handle_t& event) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_hasDataEvent = static_cast<bool>(event);
    m_dataEvent = event;
}

ywCore::event_handle_t SessionQueue_t::GetDataEvent() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_dataEvent.lock();
}

bool SessionQueue_t::HasDataEvent() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_hasDataEvent;
}

std::size_t SessionQueue_t::SetReadSize(std::size_t size) {
    const std::size_t stored = ClampReadSize(size);
    const std::size_t previous = m_readSize.exchange(stored);
    YW_LOG_VERBOSE << "size [" << stored << "], previous value [" << previous << "]";
    return previous;
}

std::size_t SessionQueue_t::ClampReadSize(std::size_t size) {
    return std::max(std::min(size, kMaxReadSize), kMinReadSize);
}

namespace {

// One second's worth of the bandwidth when that is the smaller chunk.
std::size_t EffectiveReadSize(std::size_t readSize, std::size_t kbps, bool useBandwidth) {
    if (!useBandwidth || kbps == 0) return readSize;
    // Tested before multiplying, so that no bandwidth can overflow.
    if (kbps > readSize / 1024) return readSize;
    return kbps * 1024;
}

}  // namespace

std::size_t SessionQueue_t::SetBandwidth(std::size_t kbps, bool resetReadSize) {
    const std::size_t previous = m_bandwidth.exchange(kbps);
    const bool flag = m_useBandwidthReadSize.load();
    YW_LOG_VERBOSE << "size [" << kbps << "] KBpS, previous value [" << previous
                   << "], resetReadSize flag [" << (resetReadSize ? 1 : 0)
                   << "], use bandwidth readsize flag [" << (flag ? 1 : 0)
                   << "], effective read size [" << EffectiveReadSize(m_readSize.load(), kbps, flag)
                   << "]";
    m_useBandwidthReadSize = kbps != 0 && resetReadSize;
    return previous;
}

std::size_t SessionQueue_t::GetEffectiveReadSize() const {
    return EffectiveReadSize(m_readSize.load(), m_bandwidth.load(), m_useBandwidthReadSize.load());
}

void SessionQueue_t::PerformThrottleWait(std::size_t bytes) {
    const std::size_t kbps = m_bandwidth.load();
    if (kbps == 0) return;
    const double expected = static_cast<double>(bytes) / 1024.0 / static_cast<double>(kbps);
    const double delay = expected - (ProcessTimeNow() - m_lastThrottleTime);
    if (delay > 0) {
        // Saturate: a delay beyond the integer range is cut below anyway.
        const double exact = delay * 1000.0;
        constexpr double kLargest = static_cast<double>(std::numeric_limits<DWORD>::max());
        DWORD ms =
            exact >= kLargest ? std::numeric_limits<DWORD>::max() : static_cast<DWORD>(exact);
        if (ms > kMaxThrottleDelayMs) {
            YW_LOG_WARN << "expected delay [" << delay << "] s (" << ms
                        << "ms) was replaced with max delay [" << kMaxThrottleDelayMs << "] ms.";
            ms = kMaxThrottleDelayMs;
        }
        YW_LOG_WARN << "Data Size [" << bytes << "], executing delay [" << delay << "] s (" << ms
                    << "ms).";
        PerformSleep(ms);
    }
    m_lastThrottleTime = ProcessTimeNow();
}

void SessionQueue_t::PerformSleep(DWORD milliseconds) {
    ywCore::event_handle_t event;
    bool hasEvent = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        hasEvent = m_hasDataEvent;
        event = m_dataEvent.lock();
    }
    if (hasEvent) {
        // An event whose owner is gone gives WAIT_FAILED at once.
        YW_LOG_VERBOSE << "executing WaitForSingleObject delay [" << milliseconds << "] ms.";
        const DWORD result = ywCore::WaitForSingleEvent(event, milliseconds);
        if (result != WAIT_TIMEOUT)
            YW_LOG_VERBOSE << "WaitForSingleObject returned [" << result << "]";
        return;
    }
    YW_LOG_VERBOSE << "executing Sleep delay [" << milliseconds << "] ms.";
    // Saturated so that the conversion to the clock's nanoseconds cannot wrap.
    constexpr DWORD kLongestSleepMs = std::numeric_limits<std::int64_t>::max() / 1000000;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(milliseconds, kLongestSleepMs)));
}

}  // namespace ywAsyncRpcCommon
