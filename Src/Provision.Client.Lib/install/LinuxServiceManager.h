#pragma once
// The agent's system services ("ruzazerez", "ruzazerez.update") as the
// service-control script beside the agent program sees them: every verb is
// one run of that script, the process of a service is found through its pid
// file and its executable through /proc.
#include "core/base/singleton.h"
#include "core/base/types.h"

namespace ProvisionClientLib {

class LinuxServiceManager : public ywCore::singleton<LinuxServiceManager> {
public:
    static constexpr unsigned long kNoPid = static_cast<unsigned long>(-1);
    static constexpr const char* kAidScriptName = "zviagentaid.sh";

    ~LinuxServiceManager() override = default;
    LinuxServiceManager(const LinuxServiceManager&) = delete;
    LinuxServiceManager& operator=(const LinuxServiceManager&) = delete;

    // The process id in the first trusted pid file of the service ("/var/run",
    // "/tmp", then the program's folder), or kNoPid. A text that is not a
    // number throws boost::bad_lexical_cast.
    virtual unsigned long ReadServiceProcessPid(const utf_string& serviceName) const;

    // Runs the script with the verb and the service name as two arguments.
    // Waited: the script's exit status, minus the signal number, or 110 after
    // the operation time-out. Detached: 0 once started, 5 when forking failed.
    // A script that anyone but root or the effective user may change throws
    // ywException 13 before anything runs.
    DWORD RunAidCommand(const utf_char* verb, const utf_string& serviceName, bool detach) const;

    // "status": 0 running, 1 or 3 installed but stopped, anything else none.
    DWORD GetServiceStatus(const utf_string& serviceName) const;
    bool ServiceExists(const utf_string& serviceName) const;
    bool IsServiceRunning(const utf_string& serviceName) const;
    bool IsServiceStopped(const utf_string& serviceName) const;

    DWORD StartService(const utf_string& serviceName) const;
    DWORD StopService(const utf_string& serviceName, bool detach) const;
    DWORD RestartService(const utf_string& serviceName) const;
    DWORD EnableService(const utf_string& serviceName) const;
    DWORD DisableService(const utf_string& serviceName) const;
    DWORD StopAndDisableService(const utf_string& serviceName, bool detach) const;

    // The pid of an existing service (see ReadServiceProcessPid), else kNoPid.
    unsigned long GetServiceProcessPid(const utf_string& serviceName) const;
    // The target of /proc/<pid>/exe of the service's process, or "".
    utf_string GetServiceExecutable(const utf_string& serviceName) const;

    int GetOperationTimeout_ms() const { return operation_timeout_ms; }
    const utf_string& GetAidScriptPath() const { return aidScriptPath; }

protected:
    LinuxServiceManager();

private:
    friend class ywCore::singleton<LinuxServiceManager>;

    int operation_timeout_ms;
    utf_string aidScriptPath;
};

}  // namespace ProvisionClientLib
