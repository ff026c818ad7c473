#pragma once
// "GetPluginInfo": the descriptor of the plug-in whose id is the request's
// whole "MessageData" (compared without regard to case).
#include "Agent.Service.Lib/routing/IAgentTaskHandler.h"

class GetPluginInfoTaskHandler : public IAgentTaskHandler {
public:
    utf_string GetMessageType() override;
    bool IsResponseAllowed(const ywAsyncRpcCommon::AgentMessage_t&) override { return false; }
    // An id no plug-in has is answered {"errorCode":34,"errorMessage":
    // "Plugin with id '<id>' does not exist."} with "ErrorProcessingRequest".
    bool GetResponseMessage(const ywAsyncRpcCommon::AgentMessage_t& request,
                            ywAsyncRpcCommon::AgentMessage_t& response,
                            ywCore::event_handle_t shutdownEvent) override;
};
