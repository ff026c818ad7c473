#include "Agent.Service.Lib/handlers/GetPluginListTaskHandler.h"

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/handlers/PluginDescriptors.h"
#include "core/logging/logsite.h"

using ywAsyncRpcCommon::AgentMessage_t;

utf_string GetPluginListTaskHandler::GetMessageType() {
    return AgentMessageConstants::kTypeGetPluginList;
}

bool GetPluginListTaskHandler::GetResponseMessage(const AgentMessage_t& request,
                                                  AgentMessage_t& response,
                                                  ywCore::event_handle_t /*shutdownEvent*/) {
    const utf_string text = GetPluginListDescriptor().write();
    YW_LOG_VERBOSE << "JSON: " << text;

    ywAsyncRpcCommon::AgentMessagingSupport::GetResponseMessage(request, response, true);
    response.SetMessageData(text);
    return true;
}
