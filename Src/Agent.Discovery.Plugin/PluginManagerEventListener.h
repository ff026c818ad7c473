#pragma once
// The package manager's events as messages: to the agent, to other
// plug-ins, to the job engine and to the request's sender; four of them wait
// for their answer, which the completion handlers take.
#include <cstdint>

#include "Agent.Discovery.Plugin/MessageHandlerBase.h"
#include "Agent.Discovery.Plugin/ResponseWaiter.h"
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "core/text/rjson.h"
#include "core/threading/ResetEvents.h"

class PluginManagerEventListener : public MessageHandlerBase {
public:
    // The shutdown event is the program's: set when the plug-in client stops.
    PluginManagerEventListener(zv::agent::Plugin& plugin,
                               ywPluginManager::IAgentPluginManager& manager,
                               ywCore::event_handle_t shutdownEvent);
    ~PluginManagerEventListener() override;

    void InstallationStarted(const utf_string& msgId, const utf_string& transactionId) override;
    void InstallationCompleteNotifyAgent(const utf_string& msgId) override;
    void InstallationComplete(const utf_string& msgId, const utf_string& transactionId,
                              const utf_string& result) override;
    void UninstallComplete(const utf_string& msgId, const utf_string& transactionId,
                           const utf_string& result) override;
    bool TerminatePlugin(const utf_string& pluginId, const utf_string& transactionId) override;
    bool PingPlugin(const utf_string& pluginId, const utf_string& transactionId) override;
    void RebootRequested(const utf_string& transactionId) override;
    // The stopping event: set by Stop or once the program's shutdown event
    // is set; every long wait of a request ends at it.
    ywCore::event_handle_t GetShutdownEvent() override;

    // The agent's answers to the messages above (responses only).
    bool InstallationCompleteResponse(zv::agent::MessagePtr message);
    bool PingPluginComplete(zv::agent::MessagePtr message);
    bool TerminatePluginComplete(zv::agent::MessagePtr message);
    bool ShutdownPluginsComplete(zv::agent::MessagePtr message);

protected:
    // Sends the message and waits for its answer; true for a ValidResponse
    // in time.
    bool SendAndWait(zv::agent::MessagePtr message, std::uint64_t timeoutSeconds);

    // From now on every wait of a request ends at once.
    void Stop() { m_stopping.set(); }

    // The program's shutdown event, as given.
    const ywCore::event_handle_t m_programStop;
    ywCore::manualresetevent m_stopping;
    // The stopping event's handle.
    const ywCore::event_handle_t m_shutdownEvent;
    ResponseWaiter m_waiter;

private:
    // The pending request an installation event names; an event for none is
    // logged as a warning.
    zv::agent::MessagePtr PendingRequestOf(const utf_string& msgId);
    // Tells the job engine that the installed plug-ins changed.
    void SendConfigEvent() const;
};

// One string member per entry, in the map's order.
zv::rjson MapToJsonObject(const ywAsyncRpcCommon::param_map_t& map);
