#pragma once
// The agent's answer to "PluginsInstallationComplete": plug-in packages
// changed on the host, so the manifests are read again (plug-ins found new
// are registered and preloaded) and the stored list of remotely disabled
// plug-ins keeps only the ids that still name a registered plug-in. The
// answer carries data only when something failed.
#include "Agent.Service.Lib/plugins/WorkerProcessManager.h"
#include "Agent.Service.Lib/routing/IAgentTaskHandler.h"

class InstallCompleteTaskHandler : public IAgentTaskHandler {
public:
    utf_string GetMessageType() override;
    bool IsResponseAllowed(const ywAsyncRpcCommon::AgentMessage_t&) override { return false; }
    bool GetResponseMessage(const ywAsyncRpcCommon::AgentMessage_t& request,
                            ywAsyncRpcCommon::AgentMessage_t& response,
                            ywCore::event_handle_t shutdownEvent) override;

    // Reads the manifests again and returns the ids registered afterwards.
    virtual WorkerProcessManager::PluginIdSet_t RefreshAndGetPluginIds();
    // The manager of the agent's TaskExecuter; never freed here.
    virtual WorkerProcessManager& GetWorkerProcessManager();
};
