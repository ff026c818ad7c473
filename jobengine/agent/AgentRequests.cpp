#include "jobengine/agent/AgentRequests.h"

#include <utility>

#include "core/errors/ErrorText.h"
#include "core/text/TimeZone.h"
#include "core/text/rjson.h"
#include "jobengine/agent/JobEngineConfiguration.h"
#include "jobengine/agent/MessageHandler.h"
#include "jobengine/agent/ServerReport.h"

namespace JobEngine {

namespace {

constexpr const char* kJobEngineId = "JobEngine";
constexpr const char* kAgentServiceId = "AgentService";
// The server's recipient of plug-in start reports.
constexpr const char* kServerReports = "ZUR";

}  // namespace

std::pair<std::string, std::int64_t> SendProcessFinishedJobs(std::string data) {
    return MessageHandler::SendRequestRemote("ProcessFinishedJobs", std::move(data));
}

void SendProcessJobProgress(const std::string& data) {
    MessageHandler::SendRequestRemote("ProcessJobProgress", data);
}

void SendPluginStartFailed(const std::string& errorMessage) {
    zv::rjson data = zv::rjson::object();
    data.add("id", kJobEngineId).add("failureCount", 1).add("errorMessage", errorMessage);
    ServerReport::Send("PluginStartFailed", kServerReports, data.write());
}

void SendAgentConfigRequest(const std::string& type, const std::string& data,
                            const std::string& messageId) {
    const std::string endpoint = JobEngineConfiguration::instance().endpoint();
    ywAsyncRpcCommon::AgentMessage_t message;
    message.SetMessageId(messageId);
    message.SetSourceEndpointId(endpoint);
    message.SetSenderId(kJobEngineId);
    message.SetTargetEndpointId(endpoint);
    message.SetRecipientId(kAgentServiceId);
    message.SetMessageType(type);
    message.SetMessageData(data);
    // A store request carries the key: the message's copy is overwritten in
    // place (same length, same buffer) before its memory goes back, also
    // when the send throws.
    const ywCore::auto_resource wipe(
        [&message, &data] { message.SetMessageData(std::string(data.size(), '?')); });
    SendRequest(message);
}

void SendGetAgentConfigData(const std::string& data, const std::string& messageId) {
    SendAgentConfigRequest("GetAgentConfigData", data, messageId);
}

void SendSetAgentConfigData(const std::string& data, const std::string& messageId) {
    SendAgentConfigRequest("SetAgentConfigData", data, messageId);
}

}  // namespace JobEngine
