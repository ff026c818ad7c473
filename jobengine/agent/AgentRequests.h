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
std::pair<std::string, std::int64_t> SendProcessFinishedJobs(const std::string& data);
// "ProcessJobProgress" to the server.
void SendProcessJobProgress(const std::string& data);

// A request to the agent itself ("AgentService"), sent as "JobEngine" with
// the given MessageId, so that the caller can know its answer before it
// can arrive.
void SendAgentConfigRequest(const std::string& type, const std::string& data,
                            const std::string& messageId);
void SendGetAgentConfigData(const std::string& data, const std::string& messageId);
void SendSetAgentConfigData(const std::string& data, const std::string& messageId);

}  // namespace JobEngine
