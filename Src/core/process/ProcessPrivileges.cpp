#include "core/process/ProcessPrivileges.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/logging/logsite.h"
#include "core/settings/fileutils.h"

namespace ywCore {

namespace {
constexpr DWORD kFailed = 0xFFFFFFFFUL;
// Every failed user-id change of this class is reported under this text.
constexpr const char* kUidChangeFailed = " setreuid() failed";
}  // namespace

EffectiveUIDChanger::EffectiveUIDChanger(uid_t restoreUid, uid_t targetUid, bool restoreOnDestroy)
    : m_restoreUid(restoreUid), m_targetUid(targetUid), m_restoreOnDestroy(restoreOnDestroy) {}

EffectiveUIDChanger::~EffectiveUIDChanger() {
    if (m_restoreOnDestroy) static_cast<void>(restore());
}

bool EffectiveUIDChanger::IsEffectiveRoot() {
    std::lock_guard<RecursiveMutex> lock(m_lock);
    return ::geteuid() == 0;
}

std::int64_t EffectiveUIDChanger::elevate() {
    std::lock_guard<RecursiveMutex> lock(m_lock);
    if (IsEffectiveRoot()) return 0;
    return ::seteuid(m_targetUid);
}

std::int64_t EffectiveUIDChanger::restore() {
    std::lock_guard<RecursiveMutex> lock(m_lock);
    if (!IsEffectiveRoot()) return 0;
    return ::seteuid(m_restoreUid);
}

ProcessPrivileges::ProcessPrivileges() {
    if (::getresuid(&m_ruid, &m_euid, &m_suid) != 0) {
        log_operation_error(errno, "getresuid() failed");
    } else {
        YW_LOG_VERBOSE << "initiated with : RUID [" << m_ruid << "], EUID [" << m_euid
                       << "], SUID [" << m_suid << "]";
    }
    m_changer = std::make_shared<EffectiveUIDChanger>(m_ruid, m_euid, false);
}

ProcessPrivileges::~ProcessPrivileges() = default;

DWORD ProcessPrivileges::elevate() {
    if (m_changer->IsEffectiveRoot()) {
        YW_LOG_VERBOSE << "process has elevated privileges";
        return 0;
    }
    YW_LOG_VERBOSE << "attempting to change RUID/EUID of the process to [" << 0 << "]";
    std::int64_t rc = m_changer->elevate();
    if (rc != 0) {
        log_operation_error(errno, kUidChangeFailed);
    } else if (::geteuid() != 0) {
        // seteuid to the recorded effective id succeeds for a process that
        // never was root, but that process has not gained anything.
        rc = -1;
        log_operation_error(EPERM, kUidChangeFailed);
    }
    log_privileges(__PRETTY_FUNCTION__);
    YW_LOG_VERBOSE << "status [" << (rc == 0 ? "succeeded" : "failed") << "]";
    return rc == 0 ? 0 : kFailed;
}

DWORD ProcessPrivileges::reduce() {
    if (!m_changer->IsEffectiveRoot()) {
        YW_LOG_VERBOSE << "process has non-elevated privileges";
        return 0;
    }
    if (::getuid() != 0 && ::geteuid() == 0) {
        // Started by an ordinary user from a set-user-id root program: with
        // root as the real id the way back stays open.
        std::lock_guard<RecursiveMutex> lock(m_lock);
        YW_LOG_VERBOSE << "switching RUID with EUID";
        const uid_t real = ::getuid();
        const uid_t effective = ::geteuid();
        if (::setreuid(effective, real) != 0) log_operation_error(errno, kUidChangeFailed);
    }
    const std::int64_t rc = m_changer->restore();
    if (rc != 0) log_operation_error(errno, kUidChangeFailed);
    log_privileges(__PRETTY_FUNCTION__);
    YW_LOG_VERBOSE << "status [" << (rc == 0 ? "succeeded" : "failed") << "]";
    return rc == 0 ? 0 : kFailed;
}

void ProcessPrivileges::log_operation_error(int code, const utf_string& operation) {
    YW_LOG_ERROR << operation << ", ec [" << code << "], error [" << std::strerror(code) << "]";
}

void ProcessPrivileges::log_privileges(const utf_string& caller) {
    if (!logger::instance()->is_level_enabled(logger::verbose)) return;
    uid_t real = 0;
    uid_t effective = 0;
    uid_t saved = 0;
    ::getresuid(&real, &effective, &saved);
    log_ostream(logger::verbose, false).self()
        << caller << " - process privileges : RUID [" << real << "], EUID [" << effective
        << "], SUID [" << saved << "]";
}

utf_string GetEffectiveUserName() {
    return GetUserName();
}

}  // namespace ywCore
