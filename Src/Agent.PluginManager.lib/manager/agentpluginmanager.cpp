#include "Agent.PluginManager.lib/manager/agentpluginmanager.h"

#include <boost/filesystem/path.hpp>
#include <mutex>

#include "Agent.PluginManager.lib/deployment/PluginDeploymentEngine.h"
#include "Agent.PluginManager.lib/operations/AmsInstallationRequest.h"
#include "Agent.PluginManager.lib/operations/AmsRebootRequest.h"
#include "Agent.PluginManager.lib/operations/AmsUninstallationRequest.h"
#include "Agent.PluginManager.lib/requests/AmsApplicabilityRequest.h"
#include "Agent.PluginManager.lib/requests/AmsDetectionRequest.h"
#include "Agent.PluginManager.lib/requests/MessageParser.h"
#include "Agent.PluginManager.lib/transactions/IPluginManagerEventListener.h"
#include "Agent.PluginManager.lib/transactions/ResponseObject.h"
#include "core/logging/logsite.h"

namespace ywPluginManager {

namespace {

// The value of the key, or empty when the entry lacks it.
utf_string EntryValue(const ResponseObject& entry, const utf_string& key) {
    const auto found = entry.entries().find(key);
    return found == entry.entries().end() ? utf_string() : found->second;
}

// The entry without the key.
ResponseObject WithoutKey(const ResponseObject& entry, const utf_string& key) {
    ResponseObject kept;
    for (const auto& item : entry.entries()) {
        if (item.first != key) kept.set(item.first, item.second);
    }
    return kept;
}

// A replacement the program was killed in must not leave a plug-in that the
// request finds missing or half-replaced.
void FinishInterruptedReplacements(const MessageTransaction& transaction) {
    if (transaction.listener == nullptr) return;
    utf_string plugins;
    {
        std::lock_guard<std::recursive_mutex> lock(transaction.listener->directoryLock);
        plugins = transaction.listener->pluginsDirectory;
    }
    if (!plugins.empty() && boost::filesystem::path(plugins).is_absolute()) {
        PluginDeploymentEngine::finishInterruptedReplacements(plugins);
    }
}

IAgentPluginManager::result_t Succeeded(MessageTransaction& transaction) {
    IAgentPluginManager::result_t result;
    result.replyJson = transaction.getResultJson();
    result.succeeded = true;
    return result;
}

}  // namespace

IAgentPluginManager::result_t agentpluginmanager::detectplugins(MessageTransaction& transaction) {
    FinishInterruptedReplacements(transaction);
    AmsDetectionRequest request(transaction.takeRequest());
    MessageParser().parse(request);
    request.execute();
    return Succeeded(request.transaction);
}

IAgentPluginManager::result_t agentpluginmanager::evaluateapplicability(
    MessageTransaction& transaction) {
    FinishInterruptedReplacements(transaction);
    AmsApplicabilityRequest request(transaction.takeRequest());
    MessageParser().parse(request);
    request.execute();
    return Succeeded(request.transaction);
}

IAgentPluginManager::result_t agentpluginmanager::installplugins(MessageTransaction& transaction) {
    return installpluginsImpl(transaction, false);
}

IAgentPluginManager::result_t agentpluginmanager::reinstallplugins(
    MessageTransaction& transaction) {
    return installpluginsImpl(transaction, true);
}

IAgentPluginManager::result_t agentpluginmanager::upgradeplugin(MessageTransaction& transaction) {
    return installpluginsImpl(transaction, false);
}

IAgentPluginManager::result_t agentpluginmanager::installpluginsImpl(
    MessageTransaction& transaction, bool reinstall) {
    YW_LOG_VERBOSE << "called with reinstall: " << (reinstall ? 1 : 0);
    FinishInterruptedReplacements(transaction);
    AmsInstallationRequest request(transaction.takeRequest(), reinstall);
    request.terminator = [this, &transaction](const utf_string& pluginId,
                                              const packages_t& installed) {
        terminatePlugin(pluginId, transaction, installed);
    };
    MessageParser().parse(request);

    IPluginManagerEventListener& listener = *transaction.listener;
    listener.InstallationStarted(transaction.msgId, transaction.msgId);
    transaction.responded = true;

    request.execute();
    listener.InstallationCompleteNotifyAgent(transaction.msgId);

    std::set<utf_string> handled;
    pingInstalledPlugins(request.transaction, handled);
    pingFurtherPlugins(request.transaction, request.pluginsToPing, handled);

    result_t result = Succeeded(request.transaction);
    listener.InstallationComplete(transaction.msgId, transaction.msgId, result.replyJson);
    return result;
}

IAgentPluginManager::result_t agentpluginmanager::uninstallplugins(
    MessageTransaction& transaction) {
    FinishInterruptedReplacements(transaction);
    AmsUninstallationRequest request(transaction.takeRequest());
    request.terminator = [this, &transaction](const utf_string& pluginId,
                                              const packages_t& installed) {
        terminatePlugin(pluginId, transaction, installed);
    };
    MessageParser().parse(request);
    request.execute();

    IPluginManagerEventListener& listener = *transaction.listener;
    listener.InstallationCompleteNotifyAgent(transaction.msgId);
    result_t result = Succeeded(request.transaction);
    listener.UninstallComplete(transaction.msgId, transaction.msgId, result.replyJson);

    std::set<utf_string> removed;
    for (const auto& keyed : request.pluginsToUninstall) removed.insert(keyed.first);
    pingFurtherPlugins(request.transaction, request.pluginsToPing, removed);
    return result;
}

IAgentPluginManager::result_t agentpluginmanager::reboot(MessageTransaction& transaction) {
    AmsRebootRequest request(transaction.takeRequest());
    MessageParser().parse(request);
    transaction.listener->RebootRequested(transaction.msgId);
    request.execute();
    return Succeeded(request.transaction);
}

void agentpluginmanager::pingInstalledPlugins(MessageTransaction& transaction,
                                              std::set<utf_string>& handled) {
    bool pinged = false;
    for (ResponseObject& entry : transaction.results) {
        const utf_string id = EntryValue(entry, "id");
        if (id.empty()) continue;
        if (EntryValue(entry, "installationResult") != "success") {
            handled.insert(id);
            continue;
        }
        if (EntryValue(entry, "pingStatus") != "tobedone") continue;

        handled.insert(id);
        const bool answered = transaction.listener->PingPlugin(id, transaction.msgId);
        pinged = true;
        YW_LOG_INFO << "Pinging [" << id << "] returns " << (answered ? 1 : 0);
        entry = WithoutKey(entry, "pingStatus");
        if (!answered) {
            entry.set("installationResult", "failed");
            entry.set("reason", "pluginPingFailed");
            entry.set("resultDescription", "The plugin failed the ping test after installation.");
        }
    }
    if (pinged) transaction.resultJson.clear();
}

void agentpluginmanager::pingFurtherPlugins(MessageTransaction& transaction,
                                            const packagesequence_t& plugins,
                                            const std::set<utf_string>& handled) {
    for (const auto& plugin : plugins) {
        if (handled.count(plugin->id) != 0) continue;
        if (!transaction.listener->PingPlugin(plugin->id, transaction.msgId)) {
            YW_LOG_INFO << "Ping failed for '" << plugin->id << "', but ignored for now.";
        }
    }
}

void agentpluginmanager::terminatePlugin(const utf_string& pluginId,
                                         const MessageTransaction& transaction,
                                         const packages_t& installed) {
    // Stopping the plug-in that carries out the request would end the
    // request before its outcome is reported.
    if (transaction.listener->IsRequester(pluginId)) {
        YW_LOG_INFO << "msgid: " << transaction.msgId
                    << " will NOT call TerminatePlugin for plugin with ID: " << pluginId
                    << " because it carries out the request.";
        return;
    }
    if (installed.count(pluginId) != 0) {
        YW_LOG_VERBOSE << "will call TerminatePlugin for plugin with ID: " << pluginId
                       << ", required by msgid: " << transaction.msgId;
        transaction.listener->TerminatePlugin(pluginId, transaction.msgId);
        return;
    }
    YW_LOG_VERBOSE << "msgid: " << transaction.msgId
                   << " will NOT call TerminatePlugin for plugin with ID: " << pluginId
                   << " because it is not installed.";
}

}  // namespace ywPluginManager
