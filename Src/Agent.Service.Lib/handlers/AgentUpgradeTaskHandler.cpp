#include "Agent.Service.Lib/handlers/AgentUpgradeTaskHandler.h"

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "core/logging/logger.h"
#include "core/logging/logsite.h"

using ywAsyncRpcCommon::AgentMessage_t;

utf_string AgentUpgradeTaskHandler::GetMessageType() {
    return AgentMessageConstants::kTypeAgentUpgrade;
}

bool AgentUpgradeTaskHandler::GetResponseMessage(const AgentMessage_t& request,
                                                 AgentMessage_t& /*response*/,
                                                 ywCore::event_handle_t /*shutdownEvent*/) {
    const bool reply =
        request.IsResponse() && request.IsValidResponse() && !request.GetMessageId().empty();
    YW_LOG(reply ? ywCore::logger::info : ywCore::logger::warning)
        << "AgentUpgrade message was received: " << request.ToString(true);
    return false;
}
