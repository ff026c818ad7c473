#pragma once
// The agent's answer to "KillPlugin": the plug-in the request's {"id"}
// names is unloaded (its process shut down); an id no plug-in has changes
// nothing. The answer carries the request's own data, so that the sender
// finds its own members (a "transactionId") again.
#include "Agent.Service.Lib/routing/IAgentTaskHandler.h"
#include "core/base/types.h"

class TerminatePluginTaskHandler : public IAgentTaskHandler {
public:
    // The wait of the unload.
    static constexpr DWORD kUnloadWaitMs = 30000;

    utf_string GetMessageType() override;
    bool IsResponseAllowed(const ywAsyncRpcCommon::AgentMessage_t&) override { return false; }
    // Data that is no JSON object, or an "id" that is neither a string nor
    // null, throws before any plug-in is touched.
    bool GetResponseMessage(const ywAsyncRpcCommon::AgentMessage_t& request,
                            ywAsyncRpcCommon::AgentMessage_t& response,
                            ywCore::event_handle_t shutdownEvent) override;
};
