#pragma once
// "GetDetails": the agent's identity, versions, host names, operating
// system, time, packaging values, addresses and FIPS state in one JSON
// object of texts (the addresses an array of texts).
#include "Agent.Service.Lib/routing/IAgentTaskHandler.h"

class GetDetailsTaskHandler : public IAgentTaskHandler {
public:
    utf_string GetMessageType() override;
    bool IsResponseAllowed(const ywAsyncRpcCommon::AgentMessage_t&) override { return false; }
    // The request's data is not read.
    bool GetResponseMessage(const ywAsyncRpcCommon::AgentMessage_t& request,
                            ywAsyncRpcCommon::AgentMessage_t& response,
                            ywCore::event_handle_t shutdownEvent) override;
};
