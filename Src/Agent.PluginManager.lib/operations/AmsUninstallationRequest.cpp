#include "Agent.PluginManager.lib/operations/AmsUninstallationRequest.h"

#include <exception>
#include <string>
#include <utility>

#include "Agent.PluginManager.lib/deployment/PluginDeploymentEngine.h"
#include "Agent.PluginManager.lib/requests/MessageParser.h"
#include "Agent.PluginManager.lib/transactions/IPluginManagerEventListener.h"
#include "core/base/Limits.h"
#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/logging/ScopeTracer.h"
#include "core/logging/logsite.h"
#include "core/text/JsonMembers.h"
#include "core/text/rjson.h"

namespace ywPluginManager {

namespace {

constexpr const char* kUninstallResult = "uninstallResult";

void AppendUninstallEntry(MessageTransaction& transaction, const utf_string& id, const char* result,
                          const utf_string& description = {}) {
    ResponseObject entry;
    entry.set("id", id);
    entry.set(kUninstallResult, result);
    if (!description.empty()) entry.set("resultDescription", description);
    transaction.resultJson.clear();
    transaction.addResponse(entry);
}

bool IsRequester(const MessageTransaction& transaction, const utf_string& id) {
    return transaction.listener != nullptr && transaction.listener->IsRequester(id);
}

// The plug-in carrying out the request stays: removing it would end the
// request, and nothing the server sends could bring it back.
void RefuseRequester(MessageTransaction& transaction, const utf_string& id) {
    const utf_string description =
        "The plugin [" + id + "] carries out this request and cannot uninstall itself.";
    YW_LOG_ERROR << description;
    AppendUninstallEntry(transaction, id, "failed", description);
}

utf_string ReadPluginId(const rjson& plugin) {
    return plugin.at("id").to_string();
}

}  // namespace

AmsUninstallationRequest::AmsUninstallationRequest(MessageTransaction transaction_)
    : AmsPackagingRequest(std::move(transaction_)) {}

AmsUninstallationRequest::~AmsUninstallationRequest() {
    unlinkAllDependencies(requestedPlugins);
    unlinkAllDependencies(pluginsToUninstall);
}

void AmsUninstallationRequest::addPluginId(const utf_string& id) {
    const auto installed = installedPackages.find(id);
    requestedPlugins.emplace(id,
                             installed == installedPackages.end() ? nullptr : installed->second);
}

void AmsUninstallationRequest::execute() {
    ywCore::ScopeTracer trace(__PRETTY_FUNCTION__);
    evaluate();
    findRelevantPlugins(installedPackages, pluginsToUninstall);
    // A copy: the terminator may be replaced while it runs.
    const terminator_fn terminate = terminator;
    terminateRelevantPlugins(terminate);
    for (const auto& entry : installedPackages) {
        entry.second->processingMark = packageitem::kMarkNone;
    }
    for (const auto& entry : pluginsToUninstall) uninstallPlugin(entry.second, false);
}

void AmsUninstallationRequest::evaluate() {
    ywCore::ScopeTracer trace(__PRETTY_FUNCTION__);
    for (const auto& entry : requestedPlugins) {
        if (entry.second) entry.second->processingMark = packageitem::kMarkNone;
    }
    for (const auto& entry : requestedPlugins) {
        if (!entry.second) {
            AppendUninstallEntry(transaction, entry.first, "notinstalled");
            YW_LOG_INFO << "'" << entry.first << "' not found";
        } else if (IsRequester(transaction, entry.first)) {
            entry.second->processingMark = packageitem::kMarkFailed;
            RefuseRequester(transaction, entry.first);
        } else if (canUninstall(*entry.second)) {
            pluginsToUninstall.emplace(entry.first, entry.second);
        } else {
            AppendUninstallEntry(transaction, entry.first, "failed");
        }
    }
}

bool AmsUninstallationRequest::canUninstall(packageitem& package) {
    if (package.processingMark == packageitem::kMarkInProgress ||
        package.processingMark == packageitem::kMarkDone) {
        return true;
    }
    if (package.processingMark == packageitem::kMarkFailed) return false;
    // What the requester needs stays with it.
    if (IsRequester(transaction, package.id)) {
        package.processingMark = packageitem::kMarkFailed;
        return false;
    }
    package.processingMark = packageitem::kMarkInProgress;
    // Every dependent is examined, so that each one's mark is settled.
    bool answer = true;
    for (const auto& dependent : package.dependents) {
        if (requestedPlugins.count(dependent.first) == 0) {
            answer = false;
        } else if (!dependent.second || !canUninstall(*dependent.second)) {
            answer = false;
        }
    }
    package.processingMark = answer ? packageitem::kMarkDone : packageitem::kMarkFailed;
    return answer;
}

void AmsUninstallationRequest::uninstallPlugin(const packageitem_sp& package, bool isDependency) {
    if (package->processingMark != packageitem::kMarkNone) return;
    package->processingMark = packageitem::kMarkInProgress;
    // Also as an infrastructure plug-in no one else needs any more.
    if (IsRequester(transaction, package->id)) {
        package->processingMark = packageitem::kMarkFailed;
        if (isDependency) {
            YW_LOG_INFO << "keeping the plugin dependency " << package->id
                        << ": it carries out this request";
        } else {
            RefuseRequester(transaction, package->id);
        }
        return;
    }

    if (isDependency) {
        bool relevant = false;
        for (const auto& item : relevantPlugins) relevant = relevant || item->id == package->id;
        if (!relevant && !terminatePlugin(package->id)) {
            package->processingMark = packageitem::kMarkFailed;
            YW_LOG_VERBOSE << "failed to terminate plugin dependency: " << package->id;
            AppendUninstallEntry(transaction, package->id, "failed");
            return;
        }
    }

    // The directory the registration gave, copied under the listener's lock
    // when the request was built.
    const utf_string& pluginsDirectory = m_pluginsDirectory;
    IPluginManagerEventListener* listener = transaction.listener;
    const ywCore::event_handle_t shutdownEvent =
        listener != nullptr ? listener->GetShutdownEvent() : ywCore::event_handle_t();
    const utf_string installDirectory = package->getInstallDirectory(pluginsDirectory);

    if (PluginDeploymentEngine::uninstallPlugin(*package, manifestMap, installDirectory,
                                                pluginsDirectory, shutdownEvent)) {
        package->installState = InstallState::notinstalled;
        package->processingMark = packageitem::kMarkDone;
        AppendUninstallEntry(transaction, package->id, "success");
        checkInfrastructurePlugins(*package);
    } else {
        package->processingMark = packageitem::kMarkFailed;
        AppendUninstallEntry(transaction, package->id, "failed");
        YW_LOG_VERBOSE << "failed to uninstall plugin: " << package->id;
    }
}

bool AmsUninstallationRequest::terminatePlugin(const utf_string& id) {
    if (!terminator) {
        YW_LOG_INFO << "termination callback not set, cannot terminate: " << id;
        return false;
    }
    se_exception_initializer guard;
    try {
        terminator(id, installedPackages);
        return true;
    }
    YW_GUARD_CATCH(guard)
    const utf_string text = guard.GetErrorText();
    YW_LOG_ERROR << "plugin '" << id << "' failed: " << (text.empty() ? "unknown error" : text);
    return false;
}

void AmsUninstallationRequest::checkInfrastructurePlugins(const packageitem& package) {
    for (const auto& dependency : package.dependencies) {
        const packageitem_sp& needed = dependency.package;
        if (!needed) continue;
        if (needed->type != PackageType::plugin || !needed->isInfrastructure) {
            YW_LOG_VERBOSE << "did not uninstall the plugin dependency: " << needed->id
                           << ", it is not infrastructure";
            continue;
        }
        if (pluginsToUninstall.count(needed->id) != 0) {
            YW_LOG_VERBOSE << "skipping infrastructure plugin " << needed->id
                           << " here, will be handled through normal processing";
            continue;
        }
        for (const auto& dependent : needed->dependents) {
            if (dependent.second && dependent.second->installState != InstallState::notinstalled) {
                // The remaining dependencies wait for a later request.
                YW_LOG_VERBOSE << "did not uninstall the plugin dependency: " << needed->id << ", "
                               << dependent.first << " still depends on it";
                return;
            }
        }
        YW_LOG_VERBOSE << "now going to uninstall infrastructure plugin: " << needed->id
                       << "; noone requires it anymore";
        uninstallPlugin(needed, true);
        dontRestart(*needed);
    }
}

void MessageParser::parse(AmsUninstallationRequest& request) const {
    YW_LOG_VERBOSE << "called for AmsUninstallationRequest";
    const utf_string& text = request.transaction.requestJson;
    rjson root = rjson::parse(text);
    YW_LOG_VERBOSE << "raw json parsed AmsUninstallationRequest: " << text;
    const rjson plugins = ywCore::GetOrAddJsonMember(root, "plugins");
    YW_LOG_VERBOSE << "plugins array json : " << ywCore::JsonToString(plugins);
    if (plugins.is_array()) {
        const std::size_t count = plugins.size();
        checkPackageCount(count);
        for (std::size_t index = 0; index < count; ++index) {
            const utf_string id = ReadPluginId(plugins.element(index));
            request.addPluginId(id);
            YW_LOG_VERBOSE << "plugin [" << index << "] of [" << count << "], id [" << id << "]";
        }
    } else if (plugins.is_object()) {
        const utf_string id = ReadPluginId(plugins);
        request.addPluginId(id);
        YW_LOG_VERBOSE << "plugin id [" << id << "]";
    } else {
        const utf_string message =
            "Invalid plugin format, expected plugin id Json array or object [" +
            ywCore::JsonToString(plugins) + "], raw request: " + text;
        YW_LOG_WARN << message;
        throw ywException(ywCore::kErrorMalformed, message);
    }
}

}  // namespace ywPluginManager
