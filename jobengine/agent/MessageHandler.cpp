#include "jobengine/agent/MessageHandler.h"

#include <utility>

#include "AsyncRpcCommon/message/AgentMessage.h"
#include "core/errors/ErrorText.h"
#include "core/logging/logsite.h"
#include "jobengine/agent/JobEngineConfiguration.h"
#include "jobengine/agent/RequestSender.h"
#include "jobengine/records/LogExcerpt.h"

namespace JobEngine {

std::pair<std::string, std::int64_t> MessageHandler::SendRequestRemote(
    const std::string& type, std::string data, const std::string& recipient) {
    const JobEngineConfiguration& configuration = JobEngineConfiguration::instance();
    ywAsyncRpcCommon::AgentMessage_t message;
    message.SetMessageId(zv::uuid::to_string(zv::uuid::Generate()));
    message.SetSourceEndpointId(configuration.endpoint());
    message.SetSenderId(configuration.device_id());
    message.SetTargetEndpointId(configuration.ams_id());
    message.SetRecipientId(recipient);
    message.SetMessageType(type);
    message.SetMessageData(std::move(data));
    // No "Timeout": the client gives the message its default when it sends
    // it, which is why both values are read only after the send.
    SendRequest(message);
    YW_LOG_INFO << message.ToString(false);
    // Read in place: a copy of a large text only to cut it would be one more.
    const auto sent = message.find("MessageData");
    YW_LOG_VERBOSE << LogExcerpt(sent != message.end() ? sent->second : std::string());
    return {message.GetMessageId(), static_cast<std::int64_t>(message.GetTimeoutValue())};
}

}  // namespace JobEngine
