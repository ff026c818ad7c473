#pragma once
// Runs one message addressed to the agent itself on the agent's worker
// pool: a response goes to the requester that waits for it; any other
// message goes to the handler registered for its type, and the handler's
// response (or an error response) is routed back.
#include <map>

#include "Agent.Service.Lib/routing/IAgentTaskHandler.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "core/text/lessiPred.h"
#include "core/threading/threadwork.h"

class IAgentState;

class AgentMessageWork : public ywCore::threadwork {
public:
    using Handlers_t = std::map<utf_string, IAgentTaskHandler_ptr_t, zv::string::lessiPred>;

    // Copies the message and registers a fresh set of the agent's handlers.
    AgentMessageWork(IAgentState& state, const ywAsyncRpcCommon::AgentMessage_t& message,
                     bool sendFailureResponse);

    // Inserts the handler under its type; a type already present keeps its
    // first handler.
    void RegisterHandler(const IAgentTaskHandler_ptr_t& handler);
    void execute() override;

    const ywAsyncRpcCommon::AgentMessage_t& GetMessage() const { return m_message; }
    bool GetSendFailureResponse() const { return m_sendFailureResponse; }

private:
    // The shutdown event of the pool that runs the work; empty without one.
    ywCore::event_handle_t PoolShutdownEvent();

    IAgentState& m_state;
    ywAsyncRpcCommon::AgentMessage_t m_message;
    const bool m_sendFailureResponse;
    Handlers_t m_handlers;
};
