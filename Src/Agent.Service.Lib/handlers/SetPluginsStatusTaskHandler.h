#pragma once
// The agent's answer to "SetPluginsStatus": a peer enables and disables
// plug-ins through the remotely disabled list of the agent configuration
// (the manually disabled list is never changed). The answer lists both
// lists and the registered plug-ins; a request without actions changes
// nothing. Failures are answered "Failed" in the data with "ValidResponse".
#include "Agent.Service.Lib/plugins/WorkerProcessManager.h"
#include "Agent.Service.Lib/routing/IAgentTaskHandler.h"

// One requested action: the id as written, and whether it disables.
struct PluginStatusAction_t {
    utf_string id;
    bool disable = false;
};

class SetPluginsStatusTaskHandler : public IAgentTaskHandler {
public:
    utf_string GetMessageType() override;
    bool IsResponseAllowed(const ywAsyncRpcCommon::AgentMessage_t&) override { return false; }
    bool GetResponseMessage(const ywAsyncRpcCommon::AgentMessage_t& request,
                            ywAsyncRpcCommon::AgentMessage_t& response,
                            ywCore::event_handle_t shutdownEvent) override;

    // The manager of the agent's TaskExecuter; never freed here.
    virtual WorkerProcessManager& GetWorkerProcessManager();
};
