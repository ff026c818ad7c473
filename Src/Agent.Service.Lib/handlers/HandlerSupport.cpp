#include "Agent.Service.Lib/handlers/HandlerSupport.h"

#include <boost/algorithm/string/predicate.hpp>

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"

namespace taskhandlers {

utf_string BeginAnswer(const ywAsyncRpcCommon::AgentMessage_t& request,
                       ywAsyncRpcCommon::AgentMessage_t& response) {
    utf_string data = request.GetMessageData();
    YW_LOG_VERBOSE << "MessageData [" << data << "], SourceEndpointId ["
                   << request.GetSourceEndpointId() << "], senderId [" << request.GetSenderId()
                   << "]";
    ywAsyncRpcCommon::AgentMessagingSupport::GetResponseMessage(request, response, true);
    return data;
}

bool TakeGuardFailure(const se_exception_initializer& guard, std::uint32_t& errorCode,
                      utf_string& text, const char* separator) {
    if (guard.size() == 0) return false;
    errorCode = static_cast<std::uint32_t>(guard.GetErrorCode(0));
    if (!text.empty()) text += separator;
    text += " Failed to process message: " + guard.GetErrorText();
    return true;
}

void SetErrorCodeAnswer(ywAsyncRpcCommon::AgentMessage_t& response, std::int64_t errorCode,
                        const utf_string& text, const utf_string& status) {
    const utf_string json = zv::rjson::object()
                                .add(AgentMessageConstants::kErrorCode, errorCode)
                                .add(AgentMessageConstants::kErrorMessage, text)
                                .write();
    YW_LOG_VERBOSE << "JSON: " << json;
    response.SetMessageData(json);
    response.SetResponseStatus(status);
}

utf_string CensorConfigData(const utf_string& json) {
    const utf_string censored = ywAsyncRpcCommon::kCensoredText;
    // A text that does not parse could be anything, a secret included.
    try {
        const zv::rjson document = zv::rjson::parse(json);
        if (!document.is_object()) return censored;
        const auto identity = [](const zv::rjson& value) { return value; };
        zv::rjson shown = zv::rjson::object();
        for (const auto& member : document.to_map(identity)) {
            // Member names are matched exactly elsewhere; here any spelling
            // is masked, so that no variant slips through.
            if (!boost::algorithm::iequals(member.first, AgentMessageConstants::kPluginDataSec)) {
                shown.add(member.first, member.second);
            } else if (member.second.is_object()) {
                zv::rjson values = zv::rjson::object();
                for (const auto& value : member.second.to_map(identity)) {
                    values.add(value.first, censored);
                }
                shown.add(member.first, values);
            } else {
                shown.add(member.first, censored);
            }
        }
        return shown.write();
    } catch (...) {
        return censored;
    }
}

}  // namespace taskhandlers
