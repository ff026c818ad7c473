#pragma once
// Exit cleaners: objects that undo one thing when told to or when their last
// holder lets them go (unless disarmed), kept under names in a manager that
// lives as long as the process; and the cleaner of a temporary client
// certificate.
#include <map>
#include <memory>
#include <mutex>

#include "certmgmt/CertificateInfo.h"
#include "core/base/types.h"

namespace ProvisionClientLib {

class IExitCleaner {
public:
    virtual ~IExitCleaner() = default;
    // Disarms: afterwards the cleaner undoes nothing.
    virtual void Reset() = 0;
    // Undoes now.
    virtual void clean() = 0;
};

using ExitCleaner_ptr_t = std::shared_ptr<IExitCleaner>;

class IExitCleanerManager {
public:
    virtual ~IExitCleanerManager() = default;
    // Stores the cleaner under the key; returns the one it replaced, which
    // cleans when the caller lets it go.
    virtual ExitCleaner_ptr_t AddOrUpdate(const utf_string& key, ExitCleaner_ptr_t cleaner) = 0;
    virtual ExitCleaner_ptr_t Remove(const utf_string& key) = 0;
    // Empties the manager, disarming every cleaner first when doNotClean is
    // set; the cleaners whose last holder it was clean as they go.
    virtual void RemoveAll(bool doNotClean) = 0;
    virtual void CleanAll() = 0;
};

class CExitCleanerManager : public IExitCleanerManager {
public:
    CExitCleanerManager() = default;
    ~CExitCleanerManager() override;
    CExitCleanerManager(const CExitCleanerManager&) = delete;
    CExitCleanerManager& operator=(const CExitCleanerManager&) = delete;

    ExitCleaner_ptr_t AddOrUpdate(const utf_string& key, ExitCleaner_ptr_t cleaner) override;
    ExitCleaner_ptr_t Remove(const utf_string& key) override;
    void RemoveAll(bool doNotClean) override;
    void CleanAll() override { RemoveAll(false); }

private:
    ExitCleaner_ptr_t RemoveLocked(const utf_string& key);

    std::recursive_mutex m_lock;
    // Keys compare byte by byte.
    std::map<utf_string, ExitCleaner_ptr_t> m_cleaners;
};

// Whether a temporary certificate is named at all: a store and at least one
// of subject, serial number and thumbprint. The answer is logged under the
// caller's name.
bool IsTempCertificatePresent(const utf_string& caller, const utf_string& storeName,
                              const ywCertMgmt::certificateinfo& info);

// Deletes one temporary client certificate from its store. It keeps its own
// deep copy of the certificate, so it stays valid after the provisioner that
// made it is gone.
class ExitCleaner : public IExitCleaner {
public:
    ExitCleaner(const utf_string& storeName, const ywCertMgmt::certificateinfo& info);
    // Cleans unless reset; a failure is logged and never escapes.
    ~ExitCleaner() override;
    ExitCleaner(const ExitCleaner&) = delete;
    ExitCleaner& operator=(const ExitCleaner&) = delete;

    void Reset() override;
    // Does not disarm: cleaning again finds nothing to delete.
    void clean() override;

private:
    utf_string m_storeName;
    ywCertMgmt::certificateinfo m_info;
};

}  // namespace ProvisionClientLib
