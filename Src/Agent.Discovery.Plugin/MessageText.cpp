#include "Agent.Discovery.Plugin/MessageText.h"

#include "AsyncRpcCommon/message/AgentMessage.h"

namespace zvDiscovery {

namespace {

constexpr char kDataKey[] = "MessageData";

}  // namespace

const std::string& MessageDataOf(const zv::agent::Message& message) {
    static const std::string kNone;
    const auto& properties = message.GetAgentMessage();
    const auto found = properties.find(kDataKey);
    return found == properties.end() ? kNone : found->second;
}

std::string TakeMessageData(zv::agent::Message& message) {
    std::string data;
    auto& properties = message.GetAgentMessage();
    const auto found = properties.find(kDataKey);
    if (found != properties.end()) data.swap(found->second);
    return data;
}

std::string LoggedText(std::string_view text) {
    if (text.size() <= kLoggedTextBytes) return std::string(text);
    return std::string(text.substr(0, kLoggedTextBytes)) + "... (" + std::to_string(text.size()) +
           " bytes)";
}

}  // namespace zvDiscovery
