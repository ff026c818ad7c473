#include "AsyncRpcCommon/sessions/EasySessionMgr.h"

#include <vector>

#include "core/errors/ErrorText.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"

namespace ywAsyncRpcCommon {

EasySessionDataBase::EasySessionDataBase()
    : m_created(TimeStamp_t::Now()), m_lastAccess(m_created) {}

TimeStamp_t EasySessionDataBase::GetLastAccess() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lastAccess;
}

void EasySessionDataBase::Touch() {
    const TimeStamp_t now = TimeStamp_t::Now();
    std::lock_guard<std::mutex> lock(m_lock);
    m_lastAccess = now;
}

utf_string EasySessionMgrBase::GenerateSessionId() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    utf_string id;
    do {
        id = zv::uuid::ToText(zv::uuid::Generate());
    } while (m_sessions.count(id) != 0);
    return id;
}

utf_string EasySessionMgrBase::CreateSession(const EasySessionData_ptr_t& session) {
    if (!session) {
        YW_LOG_ERROR << "session is NULL";
        throw w32_exception("EasySessionMgrBase::CreateSession - session is NULL", ZV_EINVAL);
    }
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const utf_string id = GenerateSessionId();
    m_sessions[id] = session;
    session->Touch();
    return id;
}

bool EasySessionMgrBase::AddSession(const utf_string& id, const EasySessionData_ptr_t& session) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_sessions.emplace(id, session).second) return false;
    if (session) session->Touch();
    return true;
}

EasySessionData_ptr_t EasySessionMgrBase::GetSession(const utf_string& id) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const auto it = m_sessions.find(id);
    if (it == m_sessions.end()) return EasySessionData_ptr_t();
    EasySessionData_ptr_t session = it->second;
    if (session) session->Touch();
    return session;
}

EasySessionData_ptr_t EasySessionMgrBase::RemoveSession(const utf_string& id) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const auto it = m_sessions.find(id);
    if (it == m_sessions.end()) return EasySessionData_ptr_t();
    EasySessionData_ptr_t session = std::move(it->second);
    m_sessions.erase(it);
    return session;
}

std::size_t EasySessionMgrBase::GetCount() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_sessions.size();
}

std::size_t EasySessionMgrBase::FindSessions(EasySessionIdList_t& ids,
                                             IEasySessionComparer& comparer) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // The comparer may change the table from this thread: walk a copy.
    const std::vector<std::pair<utf_string, EasySessionData_ptr_t>> snapshot(m_sessions.begin(),
                                                                             m_sessions.end());
    std::size_t found = 0;
    for (const auto& entry : snapshot) {
        if (!comparer.Match(entry.second)) continue;
        ids.push_back(entry.first);
        ++found;
    }
    return found;
}

std::size_t EasySessionMgrBase::RemoveExpired(EasySessionList_t& removed, double cutoff) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    std::size_t count = 0;
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        const EasySessionData_ptr_t& session = it->second;
        if (session && session->GetLastAccess().GetProcessSeconds() < cutoff) {
            removed.emplace_back(it->first, session);
            it = m_sessions.erase(it);
            ++count;
        } else {
            ++it;
        }
    }
    return count;
}

}  // namespace ywAsyncRpcCommon
