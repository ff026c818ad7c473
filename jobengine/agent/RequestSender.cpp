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

// Empty while the plug-in client's send is the sender.
RequestSender_t& InstalledRequestSender() {
    static RequestSender_t sender;
    return sender;
}

RequestSender_t CurrentSender() {
    std::lock_guard<std::mutex> lock(RequestSenderLock());
    return InstalledRequestSender();
}

}  // namespace

RequestSender_t SetRequestSender(RequestSender_t sender) {
    std::lock_guard<std::mutex> lock(RequestSenderLock());
    RequestSender_t previous = std::move(InstalledRequestSender());
    InstalledRequestSender() = std::move(sender);
    return previous;
}

void SendRequest(ywAsyncRpcCommon::AgentMessage_t& message) {
    const RequestSender_t sender = CurrentSender();
    // Sent with no lock held: the client may call back into the engine.
    if (sender) {
        sender(message);
    } else {
        SendThroughPluginClient(message);
    }
}

std::shared_ptr<const ywAsyncRpcCommon::AgentMessage_t> SendRequest(
    ywAsyncRpcCommon::AgentMessage_t&& message) {
    const RequestSender_t sender = CurrentSender();
    if (!sender) {
        return ZorvikAgentPluginClient::Communications::instance()
            ->SendMessage(std::move(message), kMaxPendingRequests)
            .message;
    }
    // A test's sender completes the message in place, as the client does.
    auto sent = std::make_shared<ywAsyncRpcCommon::AgentMessage_t>(std::move(message));
    sender(*sent);
    return sent;
}

}  // namespace JobEngine
