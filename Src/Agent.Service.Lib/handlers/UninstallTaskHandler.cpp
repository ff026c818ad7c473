#include "Agent.Service.Lib/handlers/UninstallTaskHandler.h"

#include <algorithm>
#include <stdexcept>

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/routing/AgentState.h"
#include "Agent.Service.Lib/routing/MessageRouter.h"
#include "AsyncRpcCommon/message/TimeText.h"
#include "core/errors/ErrorText.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "core/text/rjson.h"
#include "core/threading/IThreadpool.h"

using ywAsyncRpcCommon::AgentMessage_t;
namespace amc = AgentMessageConstants;

utf_string UninstallTaskHandler::GetMessageType() {
    return amc::kTypeUninstallAgent;
}

bool UninstallTaskHandler::GetResponseMessage(const AgentMessage_t& request,
                                              AgentMessage_t& /*response*/,
                                              ywCore::event_handle_t shutdownEvent) {
    YW_LOG_VERBOSE << "sending reply about uninstalling [" << kPackageName << "]";
    // The plug-in is asked whether or not the answer went out: the server
    // asked for the removal either way.
    SendResponseMessage(
        request, 0,
        [](ywAsyncRpcCommon::CPropertyMap& properties) {
            properties.Set("product_code", kPackageName);
        },
        shutdownEvent);

    YW_LOG_INFO << "requesting Discovery Plugin [" << amc::kRecipientDiscovery << "] to uninstall ["
                << kPackageName << "]";
    AgentMessage_t forward;
    forward.SetMessageId(zv::uuid::ToText(zv::uuid::Generate()));
    forward.SetCreationTime(
        ywAsyncRpcCommon::ToMessageTimeText(ywAsyncRpcCommon::UtcNowWholeSeconds()));
    forward.SetSourceEndpointId(request.GetSourceEndpointId());
    forward.SetSenderId(request.GetSenderId());
    forward.SetTargetEndpointId(request.GetTargetEndpointId());
    forward.SetRecipientId(amc::kRecipientDiscovery);
    forward.SetMessageType(request.GetMessageType());
    forward.SetTimeout(request.GetTimeout());
    forward.SetMessageData(request.GetMessageData());
    YW_LOG_INFO << "pluginId [" << amc::kRecipientDiscovery
                << "], sending agent uninstall message: " << forward.ToString(false);
    m_state.RouteMessage(forward, true, true);
    return false;
}

bool UninstallTaskHandler::SendResponseMessage(const AgentMessage_t& request, DWORD code,
                                               const PropertyFiller_t& filler,
                                               const ywCore::event_handle_t& interrupt) {
    AgentMessage_t answer;
    BuildResponseMessage(request, code, filler, answer);

    DWORD timeoutMs = m_answerWaitMs;
    const auto route = m_state.GetMessageRouter().GetAmsRoutingInfo(answer);
    if (route.taskManager && route.pollBased) {
        // A polled server fetches the answer on one of its next polls.
        timeoutMs = std::max(ywAsyncRpcCommon::SecondsToTimeoutMs(route.ClientCacheTimeout() / 3),
                             m_answerWaitMs);
    }
    return SendAmsMessage(answer, timeoutMs, interrupt);
}

void UninstallTaskHandler::BuildResponseMessage(const AgentMessage_t& request, DWORD code,
                                                const PropertyFiller_t& filler,
                                                AgentMessage_t& answer) {
    if (!filler) throw std::invalid_argument("the answer's property filler is empty");
    ywAsyncRpcCommon::CPropertyMap properties;
    properties.Set("version", m_state.AgentVersion());
    properties.Set("status", std::to_string(code));
    filler(properties);

    auto data = zv::rjson::object();
    for (const auto& entry : properties) data.add(entry.first, entry.second);
    const utf_string text = data.write();
    YW_LOG_WARN << "Uninstall Agent message was received, answer JSON: " << text;

    ywAsyncRpcCommon::AgentMessagingSupport::GetResponseMessage(request, answer, true);
    answer.SetMessageData(text);
}

bool UninstallTaskHandler::SendAmsMessage(AgentMessage_t& message, DWORD timeoutMs,
                                          const ywCore::event_handle_t& interrupt) {
    const auto work = m_state.RouteMessage(message, false, false);
    // Waited for until the send has an outcome, not only until the answer
    // is queued. A stop ends the wait: the pool's stop limit must not wait
    // for a server that never fetches the answer. The wait watches the
    // shut-down of the work's own pool already, and the same event twice
    // would fail it at once.
    ywCore::event_handle_t stop = interrupt;
    try {
        if (work && work->GetThreadpoolRef().GetShutdownEvent() == interrupt) stop.reset();
    } catch (const w32_exception&) {
        // A work that was never submitted has no pool.
    }
    const bool sent = CMessageRouter::WaitWorkCompletion(work, timeoutMs, m_answerWaitMs, stop);
    if (sent) {
        YW_LOG_WARN << "answer was sent sent, answer JSON: " << message.ToString(true);
    } else {
        YW_LOG_ERROR << "failed to send answer, answer JSON: " << message.ToString(true);
    }
    return sent;
}
