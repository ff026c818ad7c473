#pragma once
// What the package manager reports to the discovery program, and asks of it,
// while it runs a package request. The program implements it; it also holds
// the two working directories that the program's registration answer gives.
// In every call the manager passes the transaction's message id both where a
// message id and where a transaction id is asked for.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/base/types.h"
#include "core/threading/ResetEvents.h"

namespace ywPluginManager {

class IPluginManagerEventListener {
public:
    virtual ~IPluginManagerEventListener() = default;

    // The request is answered at once with its transaction id; the manager
    // then marks the transaction as responded.
    virtual void InstallationStarted(const utf_string& messageId,
                                     const utf_string& transactionId) = 0;
    // Returns once the agent knows that the installed plug-ins changed.
    virtual void InstallationCompleteNotifyAgent(const utf_string& messageId) = 0;
    // The final reply text of an installation, for the server.
    virtual void InstallationComplete(const utf_string& messageId, const utf_string& transactionId,
                                      const utf_string& reply) = 0;
    // The end of an uninstallation.
    virtual void UninstallComplete(const utf_string& messageId, const utf_string& transactionId,
                                   const utf_string& reply) = 0;
    // Asks the plug-in process with that id to stop before its files are
    // replaced; the manager ignores the result.
    virtual bool TerminatePlugin(const utf_string& pluginId, const utf_string& transactionId) = 0;
    // True when the plug-in answered a ping; false otherwise, also when the
    // transaction is no longer pending.
    virtual bool PingPlugin(const utf_string& pluginId, const utf_string& transactionId) = 0;
    // Plug-ins are being shut down for the coming reboot.
    virtual void RebootRequested(const utf_string& messageId) = 0;
    // Signalled when the plug-in process shuts down; long waits give up then.
    virtual ywCore::event_handle_t GetShutdownEvent() = 0;

    // Set to 1 (atomic exchange) once both directories have been stored.
    std::atomic<std::int64_t> initialised{0};
    // Guards the two directories; held only while one is copied or assigned.
    mutable std::recursive_mutex directoryLock;
    // Where package files arrive before installation.
    utf_string stagingDirectory;
    // Where the installed plug-ins and their manifests are.
    utf_string pluginsDirectory;
    // The id of the plug-in that carries out the package requests, as its
    // registration names it (guarded by directoryLock). A request never
    // stops, replaces or removes that plug-in: it could not report its own
    // outcome.
    utf_string requesterPluginId;

    // Whether the id names the requester, letter case ignored; false while
    // no requester is known.
    bool IsRequester(const utf_string& pluginId) const;
};

}  // namespace ywPluginManager
