#pragma once
// Replaced when the installation managers are built: the folder removal of
// the installation work, with its contract, and recording fakes of the
// service and package operations the self-upgrade calls. Each fake records
// its call and answers through the behaviour a test set (0 when none; a
// behaviour may throw).
#include <functional>
#include <set>
#include <vector>

#include "Provision.Client.Lib/InstallWork.h"
#include "core/base/types.h"

namespace ProvisionClientLib {

// The installer refused the package (its name or verification): final, the
// upgrade falls back at once.
constexpr DWORD kInstallerRefused = 13;

class InstallWorkStandIn {
public:
    // InstallWork::DeleteFiles: never follows a symbolic link.
    static void DeleteFiles(const utf_string& path, bool directoryItself);

    static utf_string GetAgentServiceName() { return InstallWork::GetAgentServiceName(); }
    // "fips.cnf", "fips.so", "zviagent", and "zviagent.cfg" unless
    // `withoutConfig`.
    static std::set<utf_string> GetAgentUpdateServiceFiles(bool withoutConfig);

    static DWORD StopAgentService(utf_string* path = nullptr);
    static DWORD StartAgentService(utf_string* path = nullptr);
    static DWORD InstallAgentPackage(const utf_string& installer);
    static DWORD HandleUpdatedAgentService(const utf_string& updaterPath,
                                           const utf_string& targetPath);
    static DWORD HandleStopService(const utf_string& name, utf_string* path, bool detach);
    static DWORD HandleDeleteService(const utf_string& name, utf_string* path, bool stopFirst);
};

class UpdaterHelperStandIn {
public:
    // "AgentUpdater-" + the path's file-name part.
    static utf_string GetRunningEventName(const utf_string& path);
};

// Stand-in only: the fakes' record and behaviours.
namespace installfake {

// One call: the operation's name and its arguments as texts ("path" when a
// path is wanted, "-" when not; flags as "0"/"1").
struct Call {
    utf_string operation;
    std::vector<utf_string> arguments;
};
std::vector<Call> Calls();
// How often the operation was called.
std::size_t Count(const utf_string& operation);
// Forgets the calls and the behaviours.
void Reset();
// The operation answers with what the function returns from now on.
void SetBehaviour(const utf_string& operation, std::function<DWORD()> behaviour);

}  // namespace installfake

}  // namespace ProvisionClientLib
