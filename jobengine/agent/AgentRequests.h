#pragma once
// The job engine's requests: results and progress to the server, and the
// database key's fetch and store with the agent itself. Every request leaves
// through one sender (RequestSender.h), which tests replace with a recorder.
#include <cstdint>
#include <string>
#include <utility>

#include "jobengine/agent/RequestSender.h"

namespace JobEngine {

// "ProcessFinishedJobs" to the server: the new MessageId and time-out (s).
std::pair<std::string, std::int64_t> SendProcessFinishedJobs(std::string data);
// "ProcessJobProgress" to the server.
void SendProcessJobProgress(const std::string& data);
// "PluginStartFailed" ({"id": "JobEngine", "failureCount": 1,
// "errorMessage": the text}) to the server's plug-in reports ("ZUR"), as the
// agent reports a plug-in whose start failed: for a start that went on
// after losing what it had stored. Sent again until delivered
// (ServerReport).
void SendPluginStartFailed(const std::string& errorMessage);

// A request to the agent itself ("AgentService"), sent as "JobEngine" with
// the given MessageId, so that the caller can know its answer before it
// can arrive.
void SendAgentConfigRequest(const std::string& type, const std::string& data,
                            const std::string& messageId);
void SendGetAgentConfigData(const std::string& data, const std::string& messageId);
void SendSetAgentConfigData(const std::string& data, const std::string& messageId);

}  // namespace JobEngine
