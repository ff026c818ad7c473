#pragma once
// "InstallPlugins", "ReinstallPlugins", "UpgradePlugin": detects which
// requested packages are installed, has every affected installed plug-in
// terminated, installs the others in id order, dependencies first, and
// appends one entry per package.
#include <set>

#include "Agent.PluginManager.lib/requests/AmsDetectionRequest.h"

namespace ywPluginManager {

class AmsInstallationRequest : public AmsDetectionRequest {
public:
    // What one installPackage call tells its caller.
    struct DependencyInstallResult {
        bool failed = false;
        // For a failed prerequisite: its failure text.
        utf_string failureText;
        // Installed, but the host must reboot first (or a dependency must).
        bool rebootPending = false;
        // The display name of the package that failed or needs the reboot.
        utf_string blockingPackage;
    };

    AmsInstallationRequest(MessageTransaction transaction, bool reinstall);
    // Unlinks all packages.
    ~AmsInstallationRequest() override;

    void execute() override;
    void detect();
    void installPackage(packageitem& package, DependencyInstallResult& result);
    void markNotAttempted(packageitem& package, DependencyInstallResult& dependentResult);
    void reportFailure(const utf_string& message, ResponseObject& entry,
                       packageitem& package) override;
    // "installationResult", "reason", "resultDescription" and
    // "timeOfAttempt" (UTC, 2024-03-05T14:07:09).
    void setInstallationResult(ResponseObject& entry, const utf_string& result,
                               const utf_string& reason, const utf_string& description);

    bool reinstall;
    // The installed packages merged with the request's, the request's
    // replacing installed ones of the same id.
    packages_t allPackages;

private:
    // The packages whose dependencies installPackage is walking: meeting one
    // of them again is a dependency cycle.
    std::set<const packageitem*> m_walking;
};

}  // namespace ywPluginManager
