#pragma once
// The agent's side of asking a plug-in for its diagnostics files: the waiter
// the collection registers for each "CollectPluginDiagnostics" message it
// sends, and the handler that takes the answers no waiter took (late or
// unexpected ones): it logs them and answers nothing.
#include "Agent.Service.Lib/routing/IAgentTaskHandler.h"
#include "AsyncRpcCommon/message/MessageResponseQueue.h"

// A response waiter that remembers the plug-in it waits for. A taken answer
// counts as consumed, so the router hands it to no handler.
class PluginWaitableEvent : public ywAsyncRpcCommon::WaitableEvent {
public:
    PluginWaitableEvent(const utf_string& messageId, const utf_string& pluginId);

    const utf_string& GetPluginId() const { return m_pluginId; }
    // A copy of the event's handle, to wait on together with other events.
    ywCore::event_handle_t GetEventHandle() { return GetEvent().GetHandle(); }
    // Polls the event without blocking. An event nobody else holds any more
    // can never be set again: false, like an empty handle.
    bool IsSignalled();

    // The plug-in id of a waiter; empty for one of another kind.
    static utf_string PluginIdOf(const ywAsyncRpcCommon::IWaitableEvent& event);

private:
    const utf_string m_pluginId;
};

class CollectPluginDiagnosticsTaskHandler : public IAgentTaskHandler {
public:
    utf_string GetMessageType() override;
    bool IsResponseAllowed(const ywAsyncRpcCommon::AgentMessage_t&) override { return true; }
    // Logs the message; never answers (false).
    bool GetResponseMessage(const ywAsyncRpcCommon::AgentMessage_t& message,
                            ywAsyncRpcCommon::AgentMessage_t& response,
                            ywCore::event_handle_t shutdownEvent) override;
};
