#pragma once
// Runs each package request: builds its request object, has the request JSON
// parsed into it, executes it with the listener calls around it, pings the
// plug-ins an installation touched, and returns the reply text. No state
// between calls; one request at a time.
#include <set>

#include "Agent.PluginManager.lib/manager/IAgentPluginManager.h"
#include "Agent.PluginManager.lib/packages/packageitem.h"

namespace ywPluginManager {

class agentpluginmanager final : public IAgentPluginManager {
public:
    agentpluginmanager() = default;
    ~agentpluginmanager() = default;

    result_t detectplugins(MessageTransaction& transaction) override;
    result_t evaluateapplicability(MessageTransaction& transaction) override;
    result_t installplugins(MessageTransaction& transaction) override;
    result_t reinstallplugins(MessageTransaction& transaction) override;
    result_t uninstallplugins(MessageTransaction& transaction) override;
    result_t upgradeplugin(MessageTransaction& transaction) override;
    result_t reboot(MessageTransaction& transaction) override;

    result_t installpluginsImpl(MessageTransaction& transaction, bool reinstall);
    // Pings the freshly installed "exe" plug-ins ("pingStatus" "tobedone");
    // fills the ids that must not be pinged again.
    void pingInstalledPlugins(MessageTransaction& transaction, std::set<utf_string>& handled);
    // Pings the others to ping; failures are only logged.
    void pingFurtherPlugins(MessageTransaction& transaction, const packagesequence_t& plugins,
                            const std::set<utf_string>& handled);
    // Asks the listener to stop the plug-in when it is installed.
    void terminatePlugin(const utf_string& pluginId, const MessageTransaction& transaction,
                         const packages_t& installed);
};

}  // namespace ywPluginManager
