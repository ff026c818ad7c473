#pragma once
// The restart request of the agent: the discovery plug-in is asked with an
// "AgentRestart" message to restart the agent from outside, and its answer
// is awaited.
#include "Agent.Service.Lib/AgentState.h"
#include "core/base/types.h"
#include "core/threading/ResetEvents.h"

// The request's "Timeout" in seconds, also the time its answer is awaited.
// Only tests pass a shorter one.
inline constexpr char kRestartMessageTimeout[] = "300";

// Sends the request ("timeout_s" = restartSeconds, "AgentPath" = this
// program) and waits for the answer or the shut-down event (may be empty).
// 0 for success or shut-down, the plug-in's "errorCode", the exception
// guard's code for an answer that cannot be read, 0xFFFFFFFF when no answer
// came in time, the wait failed or the request was not delivered.
DWORD SendRestartMessage(IAgentState& state, double restartSeconds,
                         const ywCore::event_handle_t& shutdownEvent,
                         const utf_string& timeoutSeconds = kRestartMessageTimeout);
