#pragma once
// The distribution's package tool, which installs, upgrades, queries and
// removes the agent package "zviagent", and the check every package file
// passes before that tool is asked to install it.
//
// The tools run from argument vectors (a package name or file path stays one
// argument whatever it holds), with their standard output discarded.
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/base/types.h"

namespace ProvisionClientLib {

// The package file was refused before any install: final, an upgrade falls
// back at once instead of trying again.
constexpr DWORD kInstallerRefused = 13;

class ISystemPackageManager {
public:
    virtual ~ISystemPackageManager() = default;
    // `target` is the package name for IsIstalled and Uninstall and the
    // package file for Install and Upgrade; a non-empty `extra` is one more
    // argument after it.
    virtual bool IsIstalled(const utf_string& target, const utf_string& extra) const = 0;
    virtual DWORD Install(const utf_string& target, const utf_string& extra) const = 0;
    // Started detached and not waited for: 0 once started, 5 when the fork
    // failed, the errno when the tool could not be started.
    virtual DWORD Uninstall(const utf_string& target, const utf_string& extra) const = 0;
    virtual DWORD Upgrade(const utf_string& target, const utf_string& extra) const = 0;
    // The name recorded in the package file; sets `error` (and returns "")
    // when the tool cannot tell it.
    virtual utf_string QueryPackageName(const utf_string& packageFile, utf_string& error) const = 0;

    // The version of the installed package `name` when the tool records it
    // as installed and configured; "" otherwise (also where the tool cannot
    // tell).
    virtual utf_string InstalledVersion(const utf_string& name) const;
    // The version recorded in the package file; "" when it cannot be read.
    virtual utf_string PackageFileVersion(const utf_string& packageFile) const;
    // A package file of the installed and configured package `name`, made in
    // `folder` from its files as they are on the disk now and from the tool's
    // records of it (control fields, maintainer scripts, configuration
    // files): installing it over any later state puts that version back.
    // The file's path, or "" with `error` set.
    virtual utf_string SaveInstalledPackage(const utf_string& name, const utf_string& folder,
                                            utf_string& error) const;
    // Whether SaveInstalledPackage can work with this tool at all.
    virtual bool CanSaveInstalledPackage() const { return false; }
};
using ISystemPackageManager_ptr_t = std::shared_ptr<ISystemPackageManager>;

// A package tool run with an option per operation. A waited-for run gives
// the tool's exit status, minus the signal number when a signal ended it, or
// 110 when it did not end within the operation time-out (it is then killed).
class LinuxPackageManager : public ISystemPackageManager {
public:
    LinuxPackageManager(const utf_string& packmgr, const utf_string& queryFlags,
                        const utf_string& installFlags, const utf_string& uninstallFlags,
                        const utf_string& upgradeFlags);

    bool IsIstalled(const utf_string& target, const utf_string& extra) const override;
    DWORD Install(const utf_string& target, const utf_string& extra) const override;
    DWORD Uninstall(const utf_string& target, const utf_string& extra) const override;
    DWORD Upgrade(const utf_string& target, const utf_string& extra) const override;
    virtual int GetOperationTimeout_ms() const;
    virtual void SetOperationTimeout_ms(int timeoutMs);

    // Whether an executable of that name is on the PATH.
    static bool AvailableInRuntime(const utf_string& name);
    // The process's package manager, chosen on the first call from the
    // distribution given then (the agent's "pkg_distro"): dpkg for an empty
    // name, "ubuntu", "debian" or "raspbian" (any case) when "dpkg" is on
    // the PATH, rpm otherwise. Later calls return that choice whatever
    // they give.
    static ISystemPackageManager_ptr_t GetAgentPackageManager(const utf_string& distro);

protected:
    // Runs `program` with the arguments, waited for within the operation
    // time-out; its standard output goes to `output` (at most a few KiB).
    DWORD RunForOutput(const utf_string& program, const std::vector<std::string>& args,
                       utf_string& output) const;
    // The same, keeping up to `limit` bytes of the output, with the error
    // output mixed in when `withErrors` is set.
    DWORD RunForOutput(const utf_string& program, const std::vector<std::string>& args,
                       utf_string& output, std::size_t limit, bool withErrors = false) const;

private:
    DWORD RunWaited(const utf_string& flags, const utf_string& target,
                    const utf_string& extra) const;

    const utf_string packmgr;
    const utf_string queryFlags;
    const utf_string installFlags;
    const utf_string uninstallFlags;
    const utf_string upgradeFlags;
    std::atomic<int> operation_timeout_ms;
};

class RPMPackageManager : public LinuxPackageManager {
public:
    RPMPackageManager();
    // A failed upgrade is retried once as a forced install, whose status is
    // returned.
    DWORD Upgrade(const utf_string& target, const utf_string& extra) const override;
    utf_string QueryPackageName(const utf_string& packageFile, utf_string& error) const override;
};

class DPKGPackageManager : public LinuxPackageManager {
public:
    DPKGPackageManager();
    utf_string QueryPackageName(const utf_string& packageFile, utf_string& error) const override;
    // dpkg's database of the root named by the environment variable
    // DPKG_ROOT (dpkg's own name for it; the machine's root when unset).
    utf_string InstalledVersion(const utf_string& name) const override;
    utf_string PackageFileVersion(const utf_string& packageFile) const override;
    utf_string SaveInstalledPackage(const utf_string& name, const utf_string& folder,
                                    utf_string& error) const override;
    bool CanSaveInstalledPackage() const override { return true; }

private:
    // "--root=<DPKG_ROOT>" first when the variable is set.
    std::vector<std::string> QueryArguments(std::vector<std::string> args) const;
};

// Whether the package file may be installed as the agent: a regular file,
// not a link, owned by root or the effective user and writable by nobody
// else, in a folder under the same rule, whose package name is "zviagent".
// 0, or kInstallerRefused with error "installer [" + path + "] refused: " +
// the reason; the name is asked of the process's package manager (chosen
// from `distro` on its first use) only once the file itself passed.
DWORD CheckAgentInstaller(const utf_string& path, const utf_string& distro, utf_string& error);

}  // namespace ProvisionClientLib
