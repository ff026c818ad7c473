#include "Agent.Service.Lib/routing/InfraPingTaskHandler.h"

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/routing/AgentState.h"
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "core/logging/logger.h"
#include "core/logging/logsite.h"
#include "core/text/rjson.h"

using ywAsyncRpcCommon::AgentMessage_t;

utf_string InfraPingTaskHandler::GetMessageType() {
    return AgentMessageConstants::kTypeInfraPing;
}

bool InfraPingTaskHandler::GetResponseMessage(const AgentMessage_t& request,
                                              AgentMessage_t& response,
                                              ywCore::event_handle_t /*shutdownEvent*/) {
    // Both lines are written whenever logging is on, also with information
    // lines switched off.
    const std::uint64_t level =
        ywCore::logger::instance()->get_effective_level(ywCore::logger::info);
    YW_LOG(level) << "Received Message: [" << request.ToString(false) << "]";

    const ywAsyncRpcCommon::CPropertyMap answer{
        {AgentMessageConstants::kTargetStatus, "up"},
        {AgentMessageConstants::kInfoVersion, m_state.AgentVersion()}};
    ywAsyncRpcCommon::AgentMessagingSupport::GetResponseMessage(request, response, true);
    auto data = zv::rjson::object();
    for (const auto& entry : answer) data.add(entry.first, entry.second);
    response.SetMessageData(data.write());

    YW_LOG(level) << "infraPing PING response message: " << response.ToString(true);
    return true;
}
