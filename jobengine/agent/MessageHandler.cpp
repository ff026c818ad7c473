#include "jobengine/agent/MessageHandler.h"

#include <memory>
#include <string>
#include <utility>

#include "AsyncRpcCommon/message/AgentMessage.h"
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "core/errors/ErrorText.h"
#include "core/logging/logsite.h"
#include "jobengine/agent/JobEngineConfiguration.h"
#include "jobengine/agent/RequestSender.h"
#include "jobengine/records/LogExcerpt.h"

namespace JobEngine {

namespace {

// Stands for the data in the copy that is printed: short enough to be
// printed as it is, and no text a property holds.
const char kDataStandIn[] = "\x01MessageData\x01";

}  // namespace

std::string MessageLogText(const ywAsyncRpcCommon::AgentMessage_t& message) {
    const auto data = message.find("MessageData");
    if (data == message.end() || data->second.size() <= ywAsyncRpcCommon::kMaxPrintedValueLength) {
        return message.ToString(false);
    }
    // The same properties (and so the same filter and key count) and files,
    // the data replaced by its stand-in; then the stand-in by what the
    // printer shows for a value of the data's length. A data text the filter
    // hides shows no stand-in, and the text stays as printed.
    ywAsyncRpcCommon::AgentMessage_t shown;
    for (auto entry = message.begin(); entry != message.end(); ++entry) {
        shown[entry->first] = entry == data ? std::string(kDataStandIn) : entry->second;
    }
    shown.GetFiles() = message.GetFiles();
    std::string text = shown.ToString(false);
    const std::string standIn = "key=[" + data->first + "], value=[" + kDataStandIn + "]";
    const auto at = text.find(standIn);
    if (at != std::string::npos) {
        text.replace(at, standIn.size(),
                     "key=[" + data->first + "], value=[" + std::to_string(data->second.size()) +
                         " length : too long to print]");
    }
    return text;
}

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
    YW_LOG_INFO << MessageLogText(*sent);
    // Read in place: a copy of a large text only to cut it would be one more.
    const auto found = sent->find("MessageData");
    YW_LOG_VERBOSE << LogExcerpt(found != sent->end() ? found->second : std::string());
    return {sent->GetMessageId(), static_cast<std::int64_t>(sent->GetTimeoutValue())};
}

}  // namespace JobEngine
