#pragma once
// "AgentReprovision": the running agent provisions itself again, in its own
// process, and answers with the provisioning work's last result once the
// work ends or the request's time-out passes. The work is never cancelled
// here: it goes on until it succeeds or the agent stops.
#include "Agent.Service.Lib/routing/IAgentTaskHandler.h"

class AgentReprovisionTaskHandler : public IAgentTaskHandler {
public:
    utf_string GetMessageType() override;
    bool IsResponseAllowed(const ywAsyncRpcCommon::AgentMessage_t&) override { return false; }
    // "MessageData": empty, or an object with the optional boolean
    // "RecreateCert" and the optional 32-bit integer "SessionsReset" (0: no
    // connection's tasks are cancelled on success, 1: the server
    // connections' tasks, any other value: every connection's). A wrong
    // member type, or a "Timeout" that is no number, throws before any work
    // starts. False, and no answer, when the event ends the wait.
    bool GetResponseMessage(const ywAsyncRpcCommon::AgentMessage_t& request,
                            ywAsyncRpcCommon::AgentMessage_t& response,
                            ywCore::event_handle_t shutdownEvent) override;
};
