#pragma once
// The agent's answer to "infraPing", the infrastructure's liveness check:
// "up" and the agent's version.
#include "Agent.Service.Lib/routing/IAgentTaskHandler.h"

class IAgentState;

class InfraPingTaskHandler : public IAgentTaskHandler {
public:
    explicit InfraPingTaskHandler(IAgentState& state) : m_state(state) {}

    utf_string GetMessageType() override;
    // Responses are never handed over: late ping answers are dropped.
    bool IsResponseAllowed(const ywAsyncRpcCommon::AgentMessage_t&) override { return false; }
    bool GetResponseMessage(const ywAsyncRpcCommon::AgentMessage_t& request,
                            ywAsyncRpcCommon::AgentMessage_t& response,
                            ywCore::event_handle_t shutdownEvent) override;

private:
    IAgentState& m_state;
};
