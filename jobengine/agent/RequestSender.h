#pragma once
// The one way out of the job engine for its requests: the plug-in client's
// send, or what a test put in its place.
#include <functional>
#include <memory>

#include "AsyncRpcCommon/message/AgentMessage.h"

namespace JobEngine {

// Hands one complete message to the plug-in client. The message is passed
// by reference because the client completes it in place (its "Timeout"
// among others), and the callers read it after the send.
using RequestSender_t = std::function<void(ywAsyncRpcCommon::AgentMessage_t&)>;

// Replaces the process's sender and returns the one it replaces; an empty
// function stands for the default (the plug-in client's send), both given
// and returned. Tests only.
RequestSender_t SetRequestSender(RequestSender_t sender);

// Sends one message through the installed sender.
void SendRequest(ywAsyncRpcCommon::AgentMessage_t& message);

// Sends a message the caller hands over, so that a large one is held once
// on its way, not also by the caller until the send returns: the plug-in
// client's send takes it without a copy. The message as the send completed
// it, to read after the send (the client's own, read-only, shared with its
// send work).
std::shared_ptr<const ywAsyncRpcCommon::AgentMessage_t> SendRequest(
    ywAsyncRpcCommon::AgentMessage_t&& message);

}  // namespace JobEngine
