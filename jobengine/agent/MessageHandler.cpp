#include "jobengine/agent/MessageHandler.h"

#include <memory>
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
    // it, which is why both values are read only after the send. The client
    // takes the message over: what is read here is the one it sends, so a
    // large result is held once, not also here until these lines are done.
    const std::shared_ptr<const ywAsyncRpcCommon::AgentMessage_t> sent =
        SendRequest(std::move(message));
    YW_LOG_INFO << sent->ToString(false);
    // Read in place: a copy of a large text only to cut it would be one more.
    const auto found = sent->find("MessageData");
    YW_LOG_VERBOSE << LogExcerpt(found != sent->end() ? found->second : std::string());
    return {sent->GetMessageId(), static_cast<std::int64_t>(sent->GetTimeoutValue())};
}

}  // namespace JobEngine
