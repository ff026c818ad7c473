#pragma once
// "GetVersion": {"Version":"major.minor.build.revision"} of the running
// agent program ("0.0.0.0" when it cannot be read).
#include "Agent.Service.Lib/routing/IAgentTaskHandler.h"

class GetVersionTaskHandler : public IAgentTaskHandler {
public:
    utf_string GetMessageType() override;
    bool IsResponseAllowed(const ywAsyncRpcCommon::AgentMessage_t&) override { return false; }
    // The request's data is not read.
    bool GetResponseMessage(const ywAsyncRpcCommon::AgentMessage_t& request,
                            ywAsyncRpcCommon::AgentMessage_t& response,
                            ywCore::event_handle_t shutdownEvent) override;
};
