#pragma once
// The static operations that install, upgrade and uninstall the agent: where
// the update service lives, which files it needs and how they are copied,
// the install INI file, and the folder and file chores around them.
#include <boost/filesystem/path.hpp>
#include <functional>
#include <set>

#include "core/base/types.h"
#include "core/text/lessiPred.h"
#include "core/threading/ResetEvents.h"

namespace ProvisionClientLib {

class InstallWork {
public:
    // (source file's extension, target path) -> false when the file is not
    // to be copied. An empty predicate copies everything.
    using pred_func_t =
        std::function<bool(const boost::filesystem::path&, const boost::filesystem::path&)>;
    using NameSet_t = std::set<utf_string, zv::string::lessiPred>;

    // "ruzazerez"; `path` is never written on this platform.
    static utf_string GetAgentServiceName(utf_string* path = nullptr);
    // The copy predicate that leaves the configuration templates behind:
    // false when the target path contains ".template" in any case.
    static bool IsNotTemplatePath(const boost::filesystem::path& sourceExtension,
                                  const boost::filesystem::path& targetPath);

    // The folder of "zviagent_path" (else of the running program) followed
    // by "/.update.service".
    static utf_string GetUpdateServiceDirectory();
    // The path without surrounding white space and double quotes: itself
    // when it is a directory, else its parent. Status errors other than
    // "not found" are thrown.
    static boost::filesystem::path GetCleanPath(const utf_string& path);
    // The absolute "zviagent.cfg" beside the agent program ("zviagent_path",
    // else the running program); empty when there is no service name.
    static utf_string GetAgentConfigName();
    // "zviagent", "fips.so", "fips.cnf", and "zviagent.cfg" unless excluded.
    static NameSet_t GetAgentUpdateServiceFiles(bool excludeConfig);

    // Copies the files directly in the source folder whose extension is
    // `sourceExtension` into the target folder with `targetExtension`.
    // 0, 2 when nothing was copied or the target folder does not exist, or
    // the code of the failure.
    static HRESULT CopyConfigs(const utf_string& sourcePath, const utf_string& targetPath,
                               const utf_string& sourceExtension, const utf_string& targetExtension,
                               const pred_func_t& pred);
    // Copies the update-service files; 2 when the program or its
    // configuration is missing or the target folder does not exist. The
    // FIPS files are copied when the source has them.
    static HRESULT CopyAgentUpdateServiceFiles(const utf_string& sourcePath,
                                               const utf_string& targetPath);
    // Writes the install INI file ("[agent]", "path=", "target=", "port=",
    // CR LF endings) into the target folder; 2 when it does not exist, 6 when
    // the file cannot be opened.
    static HRESULT SaveInitFile(const utf_string& targetPath, const utf_string& iniFileName,
                                const utf_string& agentPath, const utf_string& configExtension);
    // Gives the owner write access to every file and full access to every
    // folder below `path`; symbolic links are neither followed nor changed,
    // a link at `path` itself included (nothing is walked then).
    static HRESULT ResetReadonlyFlagRecursively(const boost::filesystem::path& path);
    // With `directoryItself` removes `path` and everything below it; without
    // it only the files and links directly in it. Never follows a symbolic
    // link: a link is removed as a link (a link at `path` itself only with
    // the flag), its target is left alone. An empty or missing path gives 0.
    static HRESULT DeleteFiles(const boost::filesystem::path& path, bool directoryItself);
    // Empties the folder of its files and (re)creates it, up to five rounds
    // one second apart, ending early when the stop event ends its wait.
    static HRESULT HandleServiceTargetDirectory(const boost::filesystem::path& path,
                                                bool createDirectory,
                                                ywCore::event_handle_t stopEvent);
    // Sets the modification time of an existing file to now.
    static HRESULT TouchFile(const utf_string& file);
    static HRESULT TouchAgentConfig(const utf_string& directory);
    // The non-empty device IDs of the configuration's connection targets.
    static NameSet_t GetConfigTargetDeviceIds(const utf_string& configPath);
    static NameSet_t GetAgentConfigTargetDeviceIds();

    // ---- services (through the service manager) and the agent package

    // Starts the service; after a successful start the path of its
    // executable ("" when no process is found) goes to `pSvcPath` when given.
    // The script's status, or the code of an exception.
    static HRESULT HandleStartService(const utf_string& serviceName, utf_string* pSvcPath);
    // Stops a running service (0 at once for one that is not running). The
    // executable's path is read before the stop and stored through `pSvcPath`
    // only when known. Detached, the result only says whether the script was
    // started.
    static HRESULT HandleStopService(const utf_string& serviceName, utf_string* pSvcPath,
                                     bool detach);
    // Stops and disables the service, detached unless `StopFirst`; the
    // script's result (detached: 0 started, 5 fork failed).
    static HRESULT HandleDeleteService(const utf_string& serviceName, utf_string* pSvcPath,
                                       bool StopFirst);
    static bool IsServiceInstalled(const utf_string& serviceName);
    static HRESULT StartAgentService(utf_string* pSvcPath);
    static HRESULT StopAgentService(utf_string* pSvcPath);
    // Stops a running service and removes the ".update.service" folder its
    // executable ran from; the executable's path, or "" when the service was
    // not running. Never throws.
    static utf_string HandleExistingService(const utf_string& serviceName);
    // Upgrades "zviagent" when installed, else installs it: the package
    // tool's result, or kInstallerRefused before any tool runs when the file
    // fails CheckAgentInstaller. `distro` is the agent's distribution, which
    // chooses the package tool (LinuxPackageManager::GetAgentPackageManager).
    static DWORD InstallAgentPackage(const utf_string& installerFile, const utf_string& distro);
    // Started detached: 0 once the package tool runs.
    static DWORD UninstallAgentPackage(const utf_string& distro);
    // Remove the update-service folder, the agent's data folder, or the
    // install folder, stopping the matching service first where installed.
    static HRESULT DeleteAgentUpdateDirectory();
    static HRESULT DeleteAgentAppDataDirectory();
    // 22 for an empty, relative or root path, which is never touched.
    static HRESULT DeleteAgentInstallDirectory(const utf_string& installPath);

    // ---- the agent upgrade service

    // Prepares the update-service folder beside the agent (copies of the
    // agent files, saved configurations, the install INI file, the updater's
    // configuration with "ExecutionMode" "upgrade", "InstallerPath" and
    // "InstallPath") and enables and starts "ruzazerez.update". `commandLine`
    // gets the updater's command line once its configuration is saved. 0 when
    // the service started; the first failing step's code (6 when the
    // configuration or the service cannot be set up), or the start's status.
    static HRESULT CreateAgentUpgradeService(const utf_string& agentPath,
                                             const utf_string& installerPath,
                                             ywCore::event_handle_t stopEvent,
                                             utf_string& commandLine);
    // Inside the updater after the package was installed: stops the agent
    // service, copies the saved configurations from `updaterPath` back over
    // the installed ones (into `installPath` when the service gave no path),
    // applies the configuration template and starts the agent service. 2
    // when the service could not be stopped, else the copy's or the start's
    // code.
    static HRESULT HandleUpdatedAgentService(const utf_string& updaterPath,
                                             const utf_string& installPath);
};

}  // namespace ProvisionClientLib
