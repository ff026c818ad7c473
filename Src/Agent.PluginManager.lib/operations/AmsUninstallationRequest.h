#pragma once
// "UninstallPlugins": removes the requested plug-ins that no remaining
// plug-in needs, terminating every affected plug-in first, and then the
// infrastructure plug-ins that only a removed one needed; one entry
// ("uninstallResult") per plug-in.
#include "Agent.PluginManager.lib/requests/AmsRequest.h"

namespace ywPluginManager {

class AmsUninstallationRequest : public AmsPackagingRequest {
public:
    explicit AmsUninstallationRequest(MessageTransaction transaction);
    // Unlinks both maps of its own.
    ~AmsUninstallationRequest() override;

    // The installed package of that id, or an empty pointer; a repeated id
    // keeps its first entry.
    void addPluginId(const utf_string& id);
    void execute() override;
    void evaluate();
    bool canUninstall(packageitem& package);
    void uninstallPlugin(const packageitem_sp& package, bool isDependency);
    // True when the terminator ran without an exception.
    bool terminatePlugin(const utf_string& id);
    void checkInfrastructurePlugins(const packageitem& package);

    packages_t requestedPlugins;
    packages_t pluginsToUninstall;
};

}  // namespace ywPluginManager
