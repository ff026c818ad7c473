#include "jobengine/agent/AgentRequests.h"

#include <limits>
#include <mutex>

#include "Agent.Plugin.Client/Communications.h"
#include "core/errors/ErrorText.h"
#include "jobengine/agent/JobEngineConfiguration.h"
#include "jobengine/agent/MessageHandler.h"

namespace JobEngine {

namespace {

// The engine never holds back its own requests: the client may queue as many
// as it is given.
constexpr std::size_t kMaxPendingRequests = std::numeric_limits<std::int32_t>::max();

constexpr const char* kJobEngineId = "JobEngine";
constexpr const char* kAgentServiceId = "AgentService";

void SendThroughPluginClient(ywAsyncRpcCommon::AgentMessage_t& message) {
    ZorvikAgentPluginClient::Communications::instance()->SendMessage(message, kMaxPendingRequests);
}

std::mutex& RequestSenderLock() {
    static std::mutex lock;
    return lock;
}

RequestSender_t& InstalledRequestSender() {
    static RequestSender_t sender = &SendThroughPluginClient;
    return sender;
}

}  // namespace

RequestSender_t SetRequestSender(RequestSender_t sender) {
    if (!sender) sender = &SendThroughPluginClient;
    std::lock_guard<std::mutex> lock(RequestSenderLock());
    RequestSender_t previous = std::move(InstalledRequestSender());
    InstalledRequestSender() = std::move(sender);
    return previous;
}

void SendRequest(ywAsyncRpcCommon::AgentMessage_t& message) {
    RequestSender_t sender;
    {
        std::lock_guard<std::mutex> lock(RequestSenderLock());
        sender = InstalledRequestSender();
    }
    // Sent with no lock held: the client may call back into the engine.
    sender(message);
}

std::pair<std::string, std::int64_t> SendProcessFinishedJobs(const std::string& data) {
    return MessageHandler::SendRequestRemote("ProcessFinishedJobs", data);
}

void SendProcessJobProgress(const std::string& data) {
    MessageHandler::SendRequestRemote("ProcessJobProgress", data);
}

void SendAgentConfigRequest(const std::string& type, const std::string& data) {
    const std::string endpoint = JobEngineConfiguration::instance().endpoint();
    ywAsyncRpcCommon::AgentMessage_t message;
    message.SetMessageId(zv::uuid::to_string(zv::uuid::Generate()));
    message.SetSourceEndpointId(endpoint);
    message.SetSenderId(kJobEngineId);
    message.SetTargetEndpointId(endpoint);
    message.SetRecipientId(kAgentServiceId);
    message.SetMessageType(type);
    message.SetMessageData(data);
    SendRequest(message);
}

void SendGetAgentConfigData(const std::string& data) {
    SendAgentConfigRequest("GetAgentConfigData", data);
}

void SendSetAgentConfigData(const std::string& data) {
    SendAgentConfigRequest("SetAgentConfigData", data);
}

}  // namespace JobEngine
