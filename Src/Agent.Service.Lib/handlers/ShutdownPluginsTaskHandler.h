#pragma once
// The agent's answer to "ShutdownAllPlugins": every registered plug-in is
// unloaded, one after another; the discovery plug-in is spared when the
// request came from it. The answer carries the request's own data.
#include "Agent.Service.Lib/routing/IAgentTaskHandler.h"
#include "core/base/types.h"

class ShutdownPluginsTaskHandler : public IAgentTaskHandler {
public:
    // The wait of each unload.
    static constexpr DWORD kUnloadWaitMs = 30000;

    utf_string GetMessageType() override;
    bool IsResponseAllowed(const ywAsyncRpcCommon::AgentMessage_t&) override { return false; }
    bool GetResponseMessage(const ywAsyncRpcCommon::AgentMessage_t& request,
                            ywAsyncRpcCommon::AgentMessage_t& response,
                            ywCore::event_handle_t shutdownEvent) override;
};
