#include "jobengine/agent/RequestSender.h"

#include <cstdint>
#include <limits>
#include <mutex>

#include "Agent.Plugin.Client/Communications.h"

namespace JobEngine {

namespace {

// The engine never holds back its own requests: the client may queue as many
// as it is given.
constexpr std::size_t kMaxPendingRequests = std::numeric_limits<std::int32_t>::max();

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

}  // namespace JobEngine
