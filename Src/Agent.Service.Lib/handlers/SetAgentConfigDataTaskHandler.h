#pragma once
// "SetAgentConfigData": stores a plug-in's values in the agent
// configuration, those of "PluginData" in plain text and those of
// "PluginDataSec" in secure form, through a configuration template applied
// as a policy. The answer is {"errorCode", "errorMessage"}. A plug-in
// writes the "PluginDataSec" entries of its own name space, bound to its id
// (PluginDataOwners.h); a write that names the entry of another plug-in
// (the job engine's key) is refused whole (13). The
// secure-string key is made first when none exists yet, so that no secure
// value is ever stored in clear.
#include "Agent.Service.Lib/routing/IAgentTaskHandler.h"

class SetAgentConfigDataTaskHandler : public IAgentTaskHandler {
public:
    utf_string GetMessageType() override;
    bool IsResponseAllowed(const ywAsyncRpcCommon::AgentMessage_t&) override { return false; }
    // Always answers (true).
    bool GetResponseMessage(const ywAsyncRpcCommon::AgentMessage_t& request,
                            ywAsyncRpcCommon::AgentMessage_t& response,
                            ywCore::event_handle_t shutdownEvent) override;
};
