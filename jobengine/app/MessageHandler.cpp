// The dispatch of the agent's messages to the service, the store and the
// scheduler, and the answers to requests. The send of the engine's own
// requests is in jobengine/agent/MessageHandler.cpp.
#include "jobengine/agent/MessageHandler.h"

#include <boost/algorithm/string/predicate.hpp>
#include <exception>
#include <locale>
#include <string>

#include "Agent.Plugin.Client/SetLogLevelMessage.h"
#include "Agent.Plugin.Client/TaskExecuter.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "core/logging/ScopeTracer.h"
#include "core/logging/logger.h"
#include "core/logging/logsite.h"
#include "core/security/securestring.h"
#include "core/text/rjson.h"
#include "jobengine/agent/JobEngineConfiguration.h"
#include "jobengine/agent/RequestSender.h"
#include "jobengine/agent/ServerReport.h"
#include "jobengine/app/JobEngineService.h"
#include "jobengine/app/PluginMessages.h"

namespace JobEngine {

namespace {

const char* const kValidResponse = "ValidResponse";
const char* const kErrorProcessingRequest = "ErrorProcessingRequest";
// The code of the answer to a request that nothing here serves.
constexpr int kUnhandledTypeCode = 14;

// The whole text without regard to case, letters compared as the classic
// locale upper-cases them; an empty text matches none of the names.
bool IsType(const std::string& text, const std::string& name) {
    return !text.empty() && boost::algorithm::iequals(text, name, std::locale::classic());
}

bool IsKeyAnswerType(const std::string& type) {
    return IsType(type, "GetAgentConfigData") || IsType(type, "SetAgentConfigData");
}

}  // namespace

MessageHandler::MessageHandler(JobEngineService* service) : m_service(service) {}

MessageHandler::~MessageHandler() {
    YW_SCOPE_TRACE(ywCore::logger::verbose);
}

void MessageHandler::ProcessMessage(const ywAsyncRpcCommon::AgentMessage_t& message) {
    YW_SCOPE_TRACE(ywCore::logger::verbose);
    bool answer = !message.IsResponse();
    const std::string type = message.GetMessageType();
    YW_LOG_VERBOSE << "JobEngine received message: [" << message.ToString(false) << "]";

    ywAsyncRpcCommon::AgentMessage_t response;
    std::string answerStatus = kValidResponse;
    // A message that already failed, or a shut-down notice, cannot be
    // answered: it is still dispatched, and nothing a step does below may
    // send an answer to it.
    bool answerable = true;
    if (IsType(type, ZorvikAgentPluginClient::InfraShutdownPluginMessage::MessageType())) {
        // Known unanswerable: not even asked for, so that a clean stop logs
        // no refusal.
        answerable = false;
        answer = false;
    } else {
        try {
            ywAsyncRpcCommon::AgentMessagingSupport::GetResponseMessage(message, response, false);
        } catch (const std::exception&) {
            response = ywAsyncRpcCommon::AgentMessage_t();
            answerable = false;
            answer = false;
        }
    }
    const bool validStatus = IsType(message.GetResponseStatus(), kValidResponse);

    if (IsType(type, ZorvikAgentPluginClient::HelloMessage::MessageType())) {
        answer = false;
        const ZorvikAgentPluginClient::HelloMessage registration(message);
        YW_LOG_INFO << "registration message was received [" << type << "]";
        JobEngineConfiguration& configuration = JobEngineConfiguration::instance();
        configuration.set_ams_id(registration.GetAmsDeviceId());
        configuration.set_endpoint(registration.GetAgentDeviceId());
        configuration.set_device_id(registration.GetPluginId());
        YW_LOG_INFO << configuration;
        m_service->Start(JobEngineService::START_REGISTERED);
    } else if (IsKeyAnswerType(type)) {
        answer = false;
        // Only the agent's answer to the one key request in flight may
        // reach the key handling: anything else could make the store take
        // a key of someone else's, or make and send a new one.
        if (!m_service->store().TakeKeyAnswer(message.GetResponseTo())) {
            YW_LOG_WARN << "unexpected [" << type << "] message dropped";
        } else if (IsType(type, "GetAgentConfigData")) {
            // A failed answer never reaches the store: it would take the
            // missing key for none stored and make a new one.
            if (!validStatus) {
                YW_LOG_ERROR << "Unable to retrieve jobengine db key";
                JobEngineService::Terminate(true);
            } else {
                // The answer carries the key: this copy is wiped once read.
                std::string data = message.GetMessageData();
                m_service->store().HandleGetAgentConfigDataResponse(data);
                ywCore::WipeString(data);
            }
        } else if (!validStatus) {
            YW_LOG_ERROR << "Unable to persist jobengine db key";
            JobEngineService::Terminate(true);
        } else {
            m_service->store().HandleSetAgentConfigDataResponse();
        }
    } else if (message.IsResponse() &&
               ServerReport::TakeAnswer(message.GetResponseTo(), validStatus)) {
        answer = false;
    } else if (m_service->scheduler().HandleSchedulerMessage(message, response, answer)) {
        answerStatus = response.GetResponseStatus();
    } else if (IsType(type, "ConfigEvent")) {
        answer = false;
        m_service->Reconfigure();
    } else if (IsType(type, ZorvikAgentPluginClient::InfraShutdownPluginMessage::MessageType())) {
        answer = false;
        // The plug-in client carries the shut-down out itself.
        const ZorvikAgentPluginClient::InfraShutdownPluginMessage shutdown(message);
        YW_LOG_INFO << "shutdown message was received [" << type << "], message data ["
                    << shutdown.GetTimeout() << "]";
    } else if (IsType(type, ZorvikAgentPluginClient::SetLogLevelMessage::GetMessageType())) {
        answer = false;
        const bool processed =
            ZorvikAgentPluginClientImpl::TaskExecuter::instance()->ReloadConfig();
        const ZorvikAgentPluginClient::SetLogLevelMessage level(message);
        YW_LOG_INFO << "log level message was received [" << type
                    << "], config processing result flag [" << (processed ? 1 : 0)
                    << "], message data [" << message.GetMessageData() << "]";
        ZorvikAgentPluginClient::ApplyLogLevelPolicy(level.GetLevelName(), true);
    } else if (IsType(type, ZorvikAgentPluginClient::InfraPingMessage::MessageType())) {
        const ZorvikAgentPluginClient::InfraPingMessage ping(message);
        const std::string json = ping.Response();
        YW_LOG_INFO << "infraPing PING message was received [" << type
                    << "], response JSON: " << json;
        response.SetMessageData(json);
        answerStatus = kValidResponse;
    } else if (IsType(type,
                      ZorvikAgentPluginClient::CollectPluginDiagnosticsMessage::MessageType())) {
        YW_LOG_INFO << "collect diagnostics message was received [" << type << "], message data ["
                    << message.GetMessageData() << "]";
        response.SetMessageData(
            ZorvikAgentPluginClient::CollectPluginDiagnosticsMessage::EmptyResponse());
        answerStatus = kValidResponse;
    } else {
        const std::string text = "Unhandled message type [" + type + "]";
        YW_LOG_INFO << text;
        // Written by the JSON writer, so that the type's own characters
        // cannot break the answer.
        zv::rjson error = zv::rjson::object();
        error.add("errorCode", kUnhandledTypeCode);
        error.add("errorMessage", text);
        response.SetMessageData(error.write());
        answerStatus = kErrorProcessingRequest;
    }

    if (answer && answerable) {
        response.SetResponseStatus(answerStatus);
        YW_LOG_INFO << "Response Message: [" << response.ToString(false) << "]";
        SendRequest(response);
    }
}

void MessageHandler::ProcessMessageFailed(const ywAsyncRpcCommon::AgentMessage_t& message) {
    YW_LOG_WARN << "JobEngine message failed: " << MessageLogText(message);
}

}  // namespace JobEngine
