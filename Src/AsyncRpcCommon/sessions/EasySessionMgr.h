#pragma once
// A thread-safe table of session records under text ids: the task layer's
// send and received tasks, and the thumbprints the agent trusts for a while.
// Ids compare without regard to letter case; a record remembers when it was
// created and when it was last used, and records not used since a moment on
// the process clock can be removed together.
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "AsyncRpcCommon/message/TimeStamp.h"
#include "core/base/types.h"
#include "core/text/lessiPred.h"

namespace ywAsyncRpcCommon {

class IEasySessionData {
public:
    virtual ~IEasySessionData() = default;
    virtual TimeStamp_t GetCreated() const = 0;
    virtual TimeStamp_t GetLastAccess() const = 0;
    // Sets the last-use time to now.
    virtual void Touch() = 0;
};
using EasySessionData_ptr_t = std::shared_ptr<IEasySessionData>;

// Both times are now at construction. Touch may come from the record's
// owner while the table reads the record, so the last-use time has a lock.
class EasySessionDataBase : public IEasySessionData {
public:
    EasySessionDataBase();

    TimeStamp_t GetCreated() const override { return m_created; }
    TimeStamp_t GetLastAccess() const override;
    void Touch() override;

private:
    const TimeStamp_t m_created;
    mutable std::mutex m_lock;
    TimeStamp_t m_lastAccess;
};

// A record with one payload value.
template <class T>
class TEasySessionData : public EasySessionDataBase {
public:
    TEasySessionData() : m_data() {}
    explicit TEasySessionData(const T& data) : m_data(data) {}

    virtual const T& GetData() const { return m_data; }
    virtual T& GetData() { return m_data; }

private:
    T m_data;
};

class IEasySessionComparer {
public:
    virtual ~IEasySessionComparer() = default;
    virtual bool Match(const EasySessionData_ptr_t& session) = 0;
};

class EasySessionMatchAll : public IEasySessionComparer {
public:
    bool Match(const EasySessionData_ptr_t&) override { return true; }
};

using EasySessionIdList_t = std::list<utf_string>;
using EasySessionList_t = std::list<std::pair<utf_string, EasySessionData_ptr_t>>;

class IEasySessionMgr {
public:
    virtual ~IEasySessionMgr() = default;
    // A new random id that no session of the table has.
    virtual utf_string GenerateSessionId() = 0;
    // Stores the session under a new id and returns it; an empty pointer
    // throws w32_exception 22.
    virtual utf_string CreateSession(const EasySessionData_ptr_t& session) = 0;
    // False, changing nothing, when the id (in any letter case) is taken.
    virtual bool AddSession(const utf_string& id, const EasySessionData_ptr_t& session) = 0;
    // The session (touched), or empty.
    virtual EasySessionData_ptr_t GetSession(const utf_string& id) = 0;
    // The removed session (not touched), or empty.
    virtual EasySessionData_ptr_t RemoveSession(const utf_string& id) = 0;
    virtual std::size_t GetCount() = 0;
    // Appends the ids the comparer accepts, in key order; returns how many.
    virtual std::size_t FindSessions(EasySessionIdList_t& ids, IEasySessionComparer& comparer) = 0;
    // Removes the sessions last used before the cut-off (a moment on the
    // process clock, not a duration) and appends them; returns how many.
    virtual std::size_t RemoveExpired(EasySessionList_t& removed, double cutoff) = 0;
};

// Every operation runs under one recursive lock, so a comparer may call back
// into the same table on the same thread.
class EasySessionMgrBase : public IEasySessionMgr {
public:
    EasySessionMgrBase() = default;
    ~EasySessionMgrBase() override = default;

    EasySessionMgrBase(const EasySessionMgrBase&) = delete;
    EasySessionMgrBase& operator=(const EasySessionMgrBase&) = delete;

    utf_string GenerateSessionId() override;
    utf_string CreateSession(const EasySessionData_ptr_t& session) override;
    bool AddSession(const utf_string& id, const EasySessionData_ptr_t& session) override;
    EasySessionData_ptr_t GetSession(const utf_string& id) override;
    EasySessionData_ptr_t RemoveSession(const utf_string& id) override;
    std::size_t GetCount() override;
    std::size_t FindSessions(EasySessionIdList_t& ids, IEasySessionComparer& comparer) override;
    std::size_t RemoveExpired(EasySessionList_t& removed, double cutoff) override;

private:
    std::recursive_mutex m_lock;
    std::map<utf_string, EasySessionData_ptr_t, zv::string::lessiPred> m_sessions;
};

}  // namespace ywAsyncRpcCommon
