#pragma once
// The process-wide table of host facts: computer names, machine identity,
// processor, user and operating-system facts, read by exact name.
#include <netdb.h>
#include <sys/utsname.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "core/base/singleton.h"
#include "core/base/types.h"

namespace ywCore {

// Where the globals get the facts that differ from machine to machine. The
// process uses the system's own calls; tests install a table of their own
// (before the globals are created, or between a destroy and the next use).
struct HostFacts {
    // Reads a whole text file; false when it cannot be read.
    std::function<bool(const utf_string& path, utf_string& text)> readFile;
    // The host id of gethostid.
    std::function<long()> hostId;
    // Fills the uname fields; 0 or the system error number.
    std::function<int(struct utsname& fields)> uname;
    // The host name as the system holds it; throws ywException on failure.
    std::function<utf_string()> computerName;
    // Address look-up with a canonical name; the result list is released with
    // freeAddrInfo.
    std::function<int(const char* node, const char* service, const addrinfo* hints,
                      addrinfo** result)>
        getAddrInfo;
    void (*freeAddrInfo)(addrinfo*) = nullptr;
    // Processors online as the system reports them (may be negative).
    std::function<long()> processorsOnline;
    // The effective user's name; throws a standard exception on failure.
    std::function<utf_string()> userName;
};

// The system's own calls.
HostFacts SystemHostFacts();
// A copy of the table in use; the system's until replaced.
HostFacts GetHostFacts();
// Installs a table and returns the one it replaces.
HostFacts SetHostFacts(HostFacts facts);

class globals : public singleton<globals> {
public:
    // Names compare byte by byte: the table is case-sensitive.
    using property_map_t = std::map<utf_string, utf_string>;

    virtual ~globals() = default;
    globals(const globals&) = delete;
    globals& operator=(const globals&) = delete;

    // Creates the globals on first use; gathers again when an earlier
    // gathering did not complete. Takes no lock once gathering completed.
    static void Initialize();

    // Runs every gatherer; true when all of them completed. Callers hold the
    // singleton mutex.
    bool InitializeImpl();

    // Exact-name look-ups; the value is left untouched when not found.
    // Neither waits for a gathering in progress.
    bool FindProperty(const utf_string& name, utf_string& value) const;
    bool GetProperty(const utf_string& name, utf_string& value) const;
    // (found, value); the value is empty when the name is not set.
    std::pair<bool, utf_string> GetPropertyValue(const utf_string& name) const;

    bool IsInitialized() const noexcept { return m_initialized.load() == 1; }

protected:
    // Gathers at once; a failed gathering leaves the table as far as it got.
    globals();
    friend class singleton<globals>;

private:
    void SetProperty(const utf_string& name, const utf_string& value);

    void getcomputername();
    void getcomputertextualsid();
    void getHardwareInfo();
    void getUserInfo();
    void getcomputerosversion();
    void getLogAppDataInfo();

    // The host-facts table of the gathering in progress.
    HostFacts m_facts;
    std::atomic<std::int64_t> m_initialized{0};
    property_map_t m_properties;
    // Guards the table for the moment of one read or write only. The singleton
    // mutex is held for a whole gathering, which logs; readers such as the
    // settings banner hold the logger's lock, so they must not wait for that
    // mutex or the two locks would be taken in opposite orders.
    mutable std::mutex m_tableLock;
};

namespace detail {
// The kernel release turned into the version text of the globals:
// "6.1.55-1-lts" gives "6.1.0.55".
utf_string OsVersionFromRelease(const utf_string& release);
}  // namespace detail

}  // namespace ywCore
