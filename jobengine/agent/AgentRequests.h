#pragma once
// The job engine's requests: results and progress to the server, and the
// database key's fetch and store with the agent itself. Every request leaves
// through one sender, which tests replace with a recorder.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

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

// "ProcessFinishedJobs" to the server: the new MessageId and time-out (s).
std::pair<std::string, std::int64_t> SendProcessFinishedJobs(const std::string& data);
// "ProcessJobProgress" to the server.
void SendProcessJobProgress(const std::string& data);

// A request to the agent itself ("AgentService"), sent as "JobEngine".
void SendAgentConfigRequest(const std::string& type, const std::string& data);
void SendGetAgentConfigData(const std::string& data);
void SendSetAgentConfigData(const std::string& data);

}  // namespace JobEngine
