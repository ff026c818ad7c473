#pragma once
// "SetLogLevel": a new log level for the agent (its configuration, which it
// then reads again), for the discovery plug-in's configuration file and for
// the running plug-ins, each of which is sent the level to apply itself. The
// request names its targets in "pluginId" (all of them without it); the
// answer is always {"errorCode", "errorMessage"}.
#include "Agent.Service.Lib/routing/IAgentTaskHandler.h"

class SetLogLevelTaskHandler : public IAgentTaskHandler {
public:
    utf_string GetMessageType() override;
    // Plug-ins' answers to the level messages are dropped.
    bool IsResponseAllowed(const ywAsyncRpcCommon::AgentMessage_t&) override { return false; }
    // Always answers (true).
    bool GetResponseMessage(const ywAsyncRpcCommon::AgentMessage_t& request,
                            ywAsyncRpcCommon::AgentMessage_t& response,
                            ywCore::event_handle_t shutdownEvent) override;
};
