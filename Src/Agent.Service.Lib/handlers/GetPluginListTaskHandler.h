#pragma once
// "GetPluginList": {"plugins":[descriptor, ...]} of every plug-in the agent
// knows from its manifests.
#include "Agent.Service.Lib/routing/IAgentTaskHandler.h"

class GetPluginListTaskHandler : public IAgentTaskHandler {
public:
    utf_string GetMessageType() override;
    bool IsResponseAllowed(const ywAsyncRpcCommon::AgentMessage_t&) override { return false; }
    // The request's data is not read.
    bool GetResponseMessage(const ywAsyncRpcCommon::AgentMessage_t& request,
                            ywAsyncRpcCommon::AgentMessage_t& response,
                            ywCore::event_handle_t shutdownEvent) override;
};
