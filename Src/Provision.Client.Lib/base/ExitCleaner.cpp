#include "Provision.Client.Lib/base/ExitCleaner.h"

#include "certmgmt/CertificateEnumerator.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"

namespace ProvisionClientLib {

namespace {

// The store location of the agent's machine stores; it only reaches the log.
constexpr DWORD kStoreFlags = 0x20000;

}  // namespace

bool IsTempCertificatePresent(const utf_string& caller, const utf_string& storeName,
                              const ywCertMgmt::certificateinfo& info) {
    const bool present =
        !storeName.empty() &&
        (!info.subject.empty() || !info.serialNumber.empty() || !info.thumbprint.empty());
    YW_LOG_INFO << caller << " - returns [" << (present ? 1 : 0) << "] for store [" << storeName
                << "], certificate [" << info.ToString() << "]";
    return present;
}

ExitCleaner::ExitCleaner(const utf_string& storeName, const ywCertMgmt::certificateinfo& info)
    : m_storeName(storeName), m_info(info) {}

ExitCleaner::~ExitCleaner() {
    se_exception_initializer guard;
    try {
        clean();
    }
    YW_GUARD_CATCH(guard)
}

void ExitCleaner::Reset() {
    m_storeName.clear();
    m_info = ywCertMgmt::certificateinfo();
}

void ExitCleaner::clean() {
    if (!IsTempCertificatePresent("ExitCleaner::clean()", m_storeName, m_info)) return;
    YW_LOG_INFO << "store [" << m_storeName
                << "], deleting temporary certificate: " << m_info.ToString();
    ywCertMgmt::certificateenumerator enumerator;
    const std::size_t deleted = enumerator.deletecertificate(m_storeName, m_info, kStoreFlags);
    YW_LOG_INFO << "deleted [" << deleted << "] certificate(s)";
}

CExitCleanerManager::~CExitCleanerManager() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    while (!m_cleaners.empty()) m_cleaners.erase(m_cleaners.begin());
}

ExitCleaner_ptr_t CExitCleanerManager::AddOrUpdate(const utf_string& key,
                                                   ExitCleaner_ptr_t cleaner) {
    YW_LOG_INFO << "key [" << key << "], cleaner not empty flag [" << (cleaner ? 1 : 0) << "]";
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    ExitCleaner_ptr_t previous = RemoveLocked(key);
    if (cleaner) m_cleaners[key] = std::move(cleaner);
    return previous;
}

ExitCleaner_ptr_t CExitCleanerManager::Remove(const utf_string& key) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return RemoveLocked(key);
}

ExitCleaner_ptr_t CExitCleanerManager::RemoveLocked(const utf_string& key) {
    ExitCleaner_ptr_t found;
    const auto it = m_cleaners.find(key);
    if (it != m_cleaners.end()) {
        found = std::move(it->second);
        m_cleaners.erase(it);
    }
    YW_LOG_INFO << "key [" << key << "], found [" << (found ? 1 : 0) << "]";
    return found;
}

void CExitCleanerManager::RemoveAll(bool doNotClean) {
    YW_LOG_INFO << "doNotClean flag [" << (doNotClean ? 1 : 0) << "]";
    // The lock stays held while released cleaners run, so a second caller
    // finds the manager empty and every cleaner runs once.
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (doNotClean) {
        for (auto& entry : m_cleaners) {
            if (entry.second) entry.second->Reset();
        }
    }
    while (!m_cleaners.empty()) m_cleaners.erase(m_cleaners.begin());
}

}  // namespace ProvisionClientLib
