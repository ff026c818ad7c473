#include "Agent.Service.Lib/AgentTaskHandlerBase.h"

#include <memory>

#include "Agent.Service.Lib/AgentMessageConstants.h"
#include "core/logging/logsite.h"
#include "core/text/rjson.h"

using ywAsyncRpcCommon::AgentMessage_ptr_t;
using ywAsyncRpcCommon::AgentMessage_t;
namespace amc = AgentMessageConstants;

void AgentTaskHandlerBase::BuildErrorResponse(AgentMessage_t& response,
                                              const AgentMessage_t& request, DWORD code,
                                              const utf_string& context, const utf_string& text) {
    ywAsyncRpcCommon::AgentMessagingSupport::GetResponseMessage(request, response, true);
    utf_string errorMessage = context;
    if (!text.empty()) errorMessage += ": " + text;

    zv::rjson error = zv::rjson::object();
    error.add(amc::kErrorCode, static_cast<std::uint32_t>(code))
        .add(amc::kErrorMessage, errorMessage);
    response.SetMessageData(error.write());
    response.SetResponseStatus(amc::kStatusDeliveryFailed);
    response.SetSenderId(amc::kRecipientAgentService);
    YW_LOG_INFO << "response message: " << response.ToString(false);
}

AgentMessage_ptr_t AgentTaskHandlerBase::MakeErrorResponse(const AgentMessage_t& request,
                                                           DWORD code, const utf_string& context,
                                                           const utf_string& text) {
    auto response = std::make_shared<AgentMessage_t>();
    BuildErrorResponse(*response, request, code, context, text);
    return response;
}
