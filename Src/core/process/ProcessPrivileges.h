#pragma once
// The user ids a program started with, and the switch of its effective user
// id between root and the starting user.
#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "core/base/singleton.h"
#include "core/base/types.h"
#include "core/threading/RecursiveMutex.h"

namespace ywCore {

// Switches the effective user id between a restore id and a target id with
// seteuid. User ids belong to the whole process: a switch holds for every
// thread.
class EffectiveUIDChanger {
public:
    // Throws boost::thread_resource_error when the mutex cannot be created.
    EffectiveUIDChanger(uid_t restoreUid, uid_t targetUid, bool restoreOnDestroy);
    // Calls restore when the restore flag is set; its result is ignored.
    virtual ~EffectiveUIDChanger();

    EffectiveUIDChanger(const EffectiveUIDChanger&) = delete;
    EffectiveUIDChanger& operator=(const EffectiveUIDChanger&) = delete;

    bool IsEffectiveRoot();
    // 0 without a system call when the process is effective root already;
    // otherwise the result of seteuid(target): 0, or -1 with errno set.
    std::int64_t elevate();
    // seteuid(restore) when the process is effective root; otherwise 0
    // without a system call.
    std::int64_t restore();

    uid_t GetOriginalUid() const noexcept { return m_restoreUid; }
    uid_t GetTargetUid() const noexcept { return m_targetUid; }

private:
    const uid_t m_restoreUid;
    const uid_t m_targetUid;
    const bool m_restoreOnDestroy;
    RecursiveMutex m_lock;
};

using EffectiveUIDChangerPtr = std::shared_ptr<EffectiveUIDChanger>;

// The real, effective and saved user ids of the process at the moment the
// object was first asked for, with a changer built from them.
class ProcessPrivileges : public singleton<ProcessPrivileges> {
public:
    virtual ~ProcessPrivileges();

    ProcessPrivileges(const ProcessPrivileges&) = delete;
    ProcessPrivileges& operator=(const ProcessPrivileges&) = delete;

    EffectiveUIDChangerPtr GetEffectiveUIDChanger() const { return m_changer; }

    uid_t GetRealUid() const noexcept { return m_ruid; }
    uid_t GetEffectiveUid() const noexcept { return m_euid; }
    uid_t GetSavedUid() const noexcept { return m_suid; }

    // Makes the process effective root. 0 when it is effective root
    // afterwards (also when it was already), 0xFFFFFFFF otherwise.
    DWORD elevate();
    // Runs the process as its starting user while keeping the way back to
    // root. 0 on success or when the process is not effective root,
    // 0xFFFFFFFF when the switch failed.
    DWORD reduce();

    // One error line: "<operation>, ec [<code>], error [<system text>]".
    static void log_operation_error(int code, const utf_string& operation);
    // One verbose line with the ids the process has now, written under the
    // caller's name.
    static void log_privileges(const utf_string& caller);

protected:
    ProcessPrivileges();
    friend class singleton<ProcessPrivileges>;

private:
    uid_t m_ruid = 0;
    uid_t m_euid = 0;
    uid_t m_suid = 0;
    EffectiveUIDChangerPtr m_changer;
    RecursiveMutex m_lock;
};

// The name of the process's effective user; throws ywException as
// GetUserName does.
utf_string GetEffectiveUserName();

}  // namespace ywCore
