#pragma once
// One of the agent's own message handlers: it answers the messages of one
// type that are addressed to the agent itself. A fresh handler serves each
// message, so handlers keep nothing between messages and need no locks.
#include <memory>

#include "AsyncRpcCommon/message/AgentMessage.h"
#include "core/base/types.h"
#include "core/threading/ResetEvents.h"

class IAgentTaskHandler {
public:
    virtual ~IAgentTaskHandler() = default;
    // The message type answered; compared without regard to case.
    virtual utf_string GetMessageType() = 0;
    // Whether a message that is itself a response may reach the handler.
    virtual bool IsResponseAllowed(const ywAsyncRpcCommon::AgentMessage_t& message) = 0;
    // Fills the response to the request; true when it is to be sent. The
    // event is the shutdown event of the pool that runs the handler, for
    // handlers that wait. May throw: the caller answers with an error.
    virtual bool GetResponseMessage(const ywAsyncRpcCommon::AgentMessage_t& request,
                                    ywAsyncRpcCommon::AgentMessage_t& response,
                                    ywCore::event_handle_t shutdownEvent) = 0;
};
using IAgentTaskHandler_ptr_t = std::shared_ptr<IAgentTaskHandler>;
