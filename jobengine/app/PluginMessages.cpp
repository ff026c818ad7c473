#include "jobengine/app/PluginMessages.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <exception>
#include <locale>
#include <stdexcept>

#include "Agent.Plugin.Client/Agent2PluginTaskHandler.h"
#include "Agent.Plugin.Client/TaskExecuter.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "core/errors/BasicException.h"
#include "core/logging/logsite.h"
#include "core/text/rjson.h"

namespace ZorvikAgentPluginClient {

namespace {

// The whole type without regard to case, letters compared as the classic
// locale upper-cases them; an empty type matches nothing.
void CheckMessageType(const ywAsyncRpcCommon::AgentMessage_t& message, const std::string& type) {
    const std::string received = message.GetMessageType();
    if (received.empty() || !boost::algorithm::iequals(received, type, std::locale::classic())) {
        throw std::invalid_argument("Invalid message type.");
    }
}

}  // namespace

HelloMessage::HelloMessage(const std::string& pluginId, const std::string& agentDeviceId,
                           const std::string& amsDeviceId, const std::string& amsDevicePool)
    : m_amsDeviceId(amsDeviceId), m_agentDeviceId(agentDeviceId), m_pluginId(pluginId) {
    boost::algorithm::split(m_amsDevicePool, amsDevicePool, boost::algorithm::is_any_of(","));
}

namespace {

HelloMessage ReadHelloMessage(const ywAsyncRpcCommon::AgentMessage_t& message) {
    CheckMessageType(message, HelloMessage::MessageType());
    // Every failure of the data reaches the caller as an invalid argument
    // with the reader's own text.
    try {
        const zv::rjson root = zv::rjson::parse(message.GetMessageData());
        if (!root.is_object()) throw zv::basic_exception<std::string>("Not an object");
        const std::string pluginId = root.at("_pluginId").to_string();
        const std::string agentDeviceId = root.at("_agent_deviceID").to_string();
        const std::string amsDeviceId = root.at("_ams_deviceID").to_string();
        const std::string amsDevicePool = root.at("_ams_deviceID_Pool").to_string();
        return HelloMessage(pluginId, agentDeviceId, amsDeviceId, amsDevicePool);
    } catch (const std::invalid_argument&) {
        throw;
    } catch (const std::exception& e) {
        throw std::invalid_argument(e.what());
    }
}

}  // namespace

HelloMessage::HelloMessage(const ywAsyncRpcCommon::AgentMessage_t& message)
    : HelloMessage(ReadHelloMessage(message)) {}

InfraPingMessage::InfraPingMessage(const ywAsyncRpcCommon::AgentMessage_t& message) {
    CheckMessageType(message, MessageType());
}

std::string InfraPingMessage::Response() const {
    // The map orders its keys without regard to case: "status" first.
    ywAsyncRpcCommon::CPropertyMap answer;
    answer.Set("status", "up");
    answer.Set("version",
               ZorvikAgentPluginClientImpl::TaskExecuter::instance()->GetPluginVersion());
    const std::string json = ZorvikAgentPluginClientImpl::PropertyMapToJson(answer, false);
    YW_LOG_INFO << "PING response JSON: " << json;
    return json;
}

CollectPluginDiagnosticsMessage::CollectPluginDiagnosticsMessage(
    const ywAsyncRpcCommon::AgentMessage_t& message) {
    CheckMessageType(message, MessageType());
}

std::string CollectPluginDiagnosticsMessage::EmptyResponse() {
    const std::string json = "{}";
    YW_LOG_INFO << "response JSON: " << json;
    return json;
}

std::string CollectPluginDiagnosticsMessage::ErrorResponse(std::uint32_t code,
                                                           const std::string& message) {
    ywAsyncRpcCommon::CPropertyMap answer;
    answer.Set("errorCode", std::to_string(code));
    answer.Set("errorMessage", message);
    // Unquoting makes the code a JSON number (and a message that reads as a
    // literal or a number loses its quotes too).
    const std::string json = ZorvikAgentPluginClientImpl::PropertyMapToJson(answer, true);
    if (code == 0) {
        YW_LOG_INFO << "response JSON: " << json;
    } else {
        YW_LOG_WARN << "response JSON: " << json;
    }
    return json;
}

InfraShutdownPluginMessage::InfraShutdownPluginMessage(
    const ywAsyncRpcCommon::AgentMessage_t& message) {
    CheckMessageType(message, MessageType());
    // Parse and shape errors stay the JSON wrapper's own exceptions.
    const zv::rjson root = zv::rjson::parse(message.GetMessageData());
    if (!root.is_object()) throw zv::basic_exception<std::string>("Not an object");
    if (!root.has("timeout")) return;
    // Leading blanks and a sign are taken, the number ends at the first
    // other character; "stoi" when there is no digit or it does not fit.
    m_timeout = std::stoi(root.at("timeout").to_string(), nullptr, 10);
}

}  // namespace ZorvikAgentPluginClient
