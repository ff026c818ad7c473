#pragma once
// Messages the agent itself sends: the plug-in start report to the server
// and the restart request to the discovery plug-in, whose answer is
// awaited.
#include <cstdint>

#include "Agent.Service.Lib/routing/AgentState.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "core/base/types.h"
#include "core/threading/ResetEvents.h"

// A new message of the agent's service ("SenderId" "AgentService") from its
// device: a fresh "MessageId", "CreationTime" now (UTC, whole seconds).
ywAsyncRpcCommon::AgentMessage_t NewAgentMessage(const utf_string& deviceId,
                                                 const utf_string& target,
                                                 const utf_string& recipient,
                                                 const utf_string& type, const utf_string& timeout,
                                                 const utf_string& data);

// Sends "PluginStartSuccessful" ({"id"}) for a count of 0, else
// "PluginStartFailed" ({"id","failureCount"}), to the server the state
// names; no answer is awaited.
void SendPluginFailureCount(IAgentState& state, const utf_string& pluginId,
                            std::int64_t failureCount);

// The restart request's "Timeout" in seconds, also how long its answer is
// awaited: "300". Only tests set another.
utf_string GetRestartMessageTimeout();
void SetRestartMessageTimeout(const utf_string& seconds);

// Sends the restart request ("timeout_s" = restartSeconds, "AgentPath" =
// this program) and waits for the answer or the shut-down event (may be
// empty). 0 for success or shut-down, the plug-in's "errorCode", the
// exception guard's code for an answer that cannot be read, 0xFFFFFFFF when
// no answer came in time, the wait failed or the request was not delivered.
DWORD SendRestartMessage(IAgentState& state, double restartSeconds,
                         const ywCore::event_handle_t& shutdownEvent,
                         const utf_string& timeoutSeconds);
