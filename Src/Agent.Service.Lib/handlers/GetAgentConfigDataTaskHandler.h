#pragma once
// "GetAgentConfigData": the values a plug-in asks for by key from the
// agent configuration's sections "PluginData" (plain) and "PluginDataSec"
// (kept in secure form, answered in clear text). Keys compare without
// regard to case; the answer spells them as stored. Of "PluginDataSec" a
// plug-in is answered the entries of its own name space, the server and the
// agent the shared ones (PluginDataOwners.h).
#include "Agent.Service.Lib/routing/IAgentTaskHandler.h"

class GetAgentConfigDataTaskHandler : public IAgentTaskHandler {
public:
    utf_string GetMessageType() override;
    bool IsResponseAllowed(const ywAsyncRpcCommon::AgentMessage_t&) override { return false; }
    // Always answers (true).
    bool GetResponseMessage(const ywAsyncRpcCommon::AgentMessage_t& request,
                            ywAsyncRpcCommon::AgentMessage_t& response,
                            ywCore::event_handle_t shutdownEvent) override;
};
