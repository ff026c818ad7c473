#pragma once
// The one way out of the job engine for its requests: the plug-in client's
// send, or what a test put in its place.
#include <functional>

#include "AsyncRpcCommon/message/AgentMessage.h"

namespace JobEngine {

// Hands one complete message to the plug-in client. The message is passed
// by reference because the client completes it in place (its "Timeout"
// among others), and the callers read it after the send.
using RequestSender_t = std::function<void(ywAsyncRpcCommon::AgentMessage_t&)>;

// Replaces the process's sender and returns the one it replaces; an empty
// function restores the default (the plug-in client's send). Tests only.
RequestSender_t SetRequestSender(RequestSender_t sender);

// Sends one message through the installed sender.
void SendRequest(ywAsyncRpcCommon::AgentMessage_t& message);

}  // namespace JobEngine
