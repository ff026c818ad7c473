#pragma once
// The one receiver of every message the agent delivers to the discovery
// program: a registry from message type (letter case counting) to handler,
// and the handlers of the infrastructure, transfer and installation
// messages and of the agent's own requests (upgrade, uninstallation,
// machine information, restart).
#include <functional>
#include <map>
#include <string>

#include "Agent.Discovery.Plugin/AgentPackageGate.h"
#include "Agent.Discovery.Plugin/LongRequests.h"
#include "Agent.Discovery.Plugin/PluginManagerEventListener.h"
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "core/text/rjson.h"

class MessageHandler : public PluginManagerEventListener {
public:
    // May add or replace properties of a ping-style reply.
    using addPropertiesFunc_t = std::function<void(ywAsyncRpcCommon::param_map_t&)>;

    // The shutdown event is the program's (the plug-in client's pool's):
    // once it is set, every request's waits end.
    MessageHandler(zv::agent::Plugin& plugin, ywPluginManager::IAgentPluginManager& manager,
                   ywCore::event_handle_t shutdownEvent);
    // Tells the requests to stop and waits for the long ones to end.
    ~MessageHandler() override;

    // The longest time the shut-down message waits for the requests it
    // stopped to answer and for their answers to reach the agent, while the
    // transport still runs; at most half the agent's own wait for the
    // process.
    static constexpr DWORD kStopAnswerWaitMs = 5000;

    // The handler of the message's type, or false when there is none.
    bool ProcessMessage(zv::agent::MessagePtr message);

    // Infrastructure messages.
    bool Initialize(zv::agent::MessagePtr message);
    void HandleAgentDistroInfo(const zv::rjson& registration) const;
    zv::agent::MessagePtr SetPingResponseMessage(zv::agent::MessagePtr request,
                                                 const addPropertiesFunc_t& addProperties) const;
    bool HandlePing(zv::agent::MessagePtr message);
    bool OnSetLogLevelMessage(zv::agent::MessagePtr message) const;
    // Stops every request, then gives them a short time to answer.
    bool OnShutdownPluginMessage(zv::agent::MessagePtr message);
    bool HandleCollectPluginDiagnostics(zv::agent::MessagePtr message);

    // Package files and installation requests.
    bool ProcessFilesInMessage(zv::agent::MessagePtr message) const;
    bool HandleTransmitPlugin(zv::agent::MessagePtr message);
    bool HandleInstallRequest(zv::agent::MessagePtr message, pm_method_t method);

    // The agent's own requests.
    bool HandleAgentUpgrade(zv::agent::MessagePtr message);
    bool HandleAgentUninstall(zv::agent::MessagePtr message) const;
    // Runs the request on the calling thread.
    bool HandleGetMachineInfo(zv::agent::MessagePtr message) const;
    // "GetMachineInfo" as the registry runs it: on the long-request lane,
    // answered at once with 27 when kMaxConcurrentLongRequests run already.
    bool QueueGetMachineInfo(zv::agent::MessagePtr message);
    bool HandleAgentRestart(zv::agent::MessagePtr message);

private:
    // The machine-information error answer.
    void SendMachineInfoError(const zv::agent::MessagePtr& request, DWORD code,
                              const std::string& text) const;
    // The staging directory as the last registration named it.
    utf_string StagingDirectory() const;
    // Registers the handler unless the type already has one.
    template <class Handler>
    void Register(const utf_string& type, Handler handler);

    using handler_t = std::function<bool(zv::agent::MessagePtr)>;
    std::map<utf_string, handler_t> m_registry;
    // Held by the upgrade or the removal of the agent in progress.
    mutable zvDiscovery::AgentPackageGate m_agentPackageGate;
    zvDiscovery::LongRequests m_longRequests;
};
