#include "Agent.Service.Lib/handlers/GetPluginInfoTaskHandler.h"

#include <cstdint>

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/handlers/PluginDescriptors.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "core/text/rjson.h"

using ywAsyncRpcCommon::AgentMessage_t;

utf_string GetPluginInfoTaskHandler::GetMessageType() {
    return AgentMessageConstants::kTypeGetPluginInfo;
}

bool GetPluginInfoTaskHandler::GetResponseMessage(const AgentMessage_t& request,
                                                  AgentMessage_t& response,
                                                  ywCore::event_handle_t /*shutdownEvent*/) {
    // The whole text is the id: it is not parsed as JSON.
    const utf_string pluginId = request.GetMessageData();
    utf_string status = AgentMessageConstants::kStatusValidResponse;
    utf_string text;
    try {
        text = GetPluginDescriptor(pluginId).write();
    } catch (const ywException&) {
        auto error = zv::rjson::object();
        error.add(AgentMessageConstants::kErrorCode, std::uint32_t{34})
            .add(AgentMessageConstants::kErrorMessage,
                 "Plugin with id '" + pluginId + "' does not exist.");
        text = error.write();
        status = AgentMessageConstants::kStatusErrorProcessingRequest;
    }
    YW_LOG_VERBOSE << "JSON: " << text;

    ywAsyncRpcCommon::AgentMessagingSupport::GetResponseMessage(request, response, true);
    response.SetMessageData(text);
    response.SetResponseStatus(status);
    return true;
}
