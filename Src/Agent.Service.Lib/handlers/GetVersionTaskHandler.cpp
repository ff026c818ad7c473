#include "Agent.Service.Lib/handlers/GetVersionTaskHandler.h"

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "core/logging/logsite.h"
#include "core/text/rjson.h"

using ywAsyncRpcCommon::AgentMessage_t;

utf_string GetVersionTaskHandler::GetMessageType() {
    return AgentMessageConstants::kTypeGetVersion;
}

bool GetVersionTaskHandler::GetResponseMessage(const AgentMessage_t& request,
                                               AgentMessage_t& response,
                                               ywCore::event_handle_t /*shutdownEvent*/) {
    ywAsyncRpcCommon::CPropertyMap properties;
    properties.Set("Version", TaskExecuter::GetAgentVersion());
    auto data = zv::rjson::object();
    for (const auto& entry : properties) data.add(entry.first, entry.second);
    const utf_string text = data.write();
    YW_LOG_VERBOSE << "JSON: " << text;

    ywAsyncRpcCommon::AgentMessagingSupport::GetResponseMessage(request, response, true);
    response.SetMessageData(text);
    return true;
}
