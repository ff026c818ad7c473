#pragma once
// "AgentUpgrade" addressed to the agent itself: the agent upgrades itself
// only from a package of its registration task (AgentUpgradeWork), so such
// a message is only logged, a request at warning level, and never answered.
#include "Agent.Service.Lib/routing/IAgentTaskHandler.h"

class AgentUpgradeTaskHandler : public IAgentTaskHandler {
public:
    utf_string GetMessageType() override;
    // The discovery plug-in's replies reach the upgrade work's waiter; a
    // late one is dropped before it gets here.
    bool IsResponseAllowed(const ywAsyncRpcCommon::AgentMessage_t&) override { return false; }
    // Logs the message; always false.
    bool GetResponseMessage(const ywAsyncRpcCommon::AgentMessage_t& request,
                            ywAsyncRpcCommon::AgentMessage_t& response,
                            ywCore::event_handle_t shutdownEvent) override;
};
