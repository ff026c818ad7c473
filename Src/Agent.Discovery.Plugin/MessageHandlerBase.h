#pragma once
// The base of the discovery program's message handler: the plug-in object
// every message is sent through, the package manager, and one package
// request at a time turned into a manager call and its reply.
#include <functional>
#include <map>
#include <mutex>

#include "Agent.PluginManager.lib/manager/IAgentPluginManager.h"
#include "Agent.PluginManager.lib/transactions/IPluginManagerEventListener.h"
#include "core/base/types.h"
#include "core/threading/ResetEvents.h"
#include "plugin-api/Message.h"
#include "plugin-api/Plugin.h"

class MessageHandlerBase : public ywPluginManager::IPluginManagerEventListener {
public:
    // One manager operation.
    using pm_method_t = ywPluginManager::IAgentPluginManager::result_t (
        ywPluginManager::IAgentPluginManager::*)(ywPluginManager::MessageTransaction&);
    // The lower-cased message id of the request in progress to the request.
    using request_map_t = std::map<utf_string, zv::agent::MessagePtr>;

    MessageHandlerBase(zv::agent::Plugin& plugin, ywPluginManager::IAgentPluginManager& manager);
    ~MessageHandlerBase() override = default;

    // Every message the handlers send goes through here; const, since it
    // only hands the message to the plug-in object.
    virtual void SendMessage(zv::agent::MessagePtr message) const;

    // Runs one package request through the manager operation, refusing a
    // second one while one is in progress; true when the manager handled
    // it (and for an ignored resend of the pending request). The operation
    // takes the request's data over: the request keeps its other
    // properties, and its data reads empty from then on.
    bool HandlePluginManagerMessage(zv::agent::MessagePtr request, pm_method_t method,
                                    bool sendResponse, bool registerPending);
    // The pending request of that id (letter case ignored), or none.
    zv::agent::MessagePtr FindPendingRequest(const utf_string& messageId);
    // True once no request is pending, false when the time passed first.
    bool WaitNoPendingRequest(DWORD timeoutMs);
    // "operationInProgress" for 1618, "generalFailure" otherwise.
    static utf_string getErrorContext(DWORD errorCode);
    // The reply JSON of a failed request; once the installation start was
    // reported, also sent as "PluginsInstallationFailed".
    utf_string BuildPluginManagerReply(zv::agent::MessagePtr request, bool installationStarted,
                                       const utf_string& transactionId, const utf_string& result,
                                       const utf_string& errorContext);

protected:
    // As above; `replied` tells whether a reply or failure report went out
    // from here, so that a caller answering the plug-in API can keep a
    // request to one answer.
    bool HandlePluginManagerMessage(zv::agent::MessagePtr request, pm_method_t method,
                                    bool sendResponse, bool registerPending, bool& replied);

    // Runs the work unless a package request is in progress; no request
    // starts while it runs. False when it did not run.
    bool RunUnlessRequestPending(const std::function<void()>& work);

    zv::agent::Plugin& m_plugin;
    ywPluginManager::IAgentPluginManager& m_manager;

private:
    std::recursive_mutex m_requestLock;
    request_map_t m_pendingRequests;
    // Set while the map is empty; changed under the lock.
    ywCore::manualresetevent m_noPendingRequest{true};
};
