#pragma once
// Runs one message addressed to the agent itself on the agent's worker
// pool: a response goes to the requester that waits for it; any other
// message goes to a fresh handler of its type from the agent state's handler
// table, and the handler's response (or an error response) is routed back.
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "core/threading/threadwork.h"

class IAgentState;

class AgentMessageWork : public ywCore::threadwork {
public:
    // Copies the message.
    AgentMessageWork(IAgentState& state, const ywAsyncRpcCommon::AgentMessage_t& message,
                     bool sendFailureResponse);

    void execute() override;

    const ywAsyncRpcCommon::AgentMessage_t& GetMessage() const { return m_message; }
    bool GetSendFailureResponse() const { return m_sendFailureResponse; }

private:
    // The shutdown event of the pool that runs the work; empty without one.
    ywCore::event_handle_t PoolShutdownEvent();

    IAgentState& m_state;
    ywAsyncRpcCommon::AgentMessage_t m_message;
    const bool m_sendFailureResponse;
};
