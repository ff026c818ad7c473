#include "Agent.Service.Lib/routing/AgentAsyncSendWork.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/base/PerformanceCounter.h"
#include "Agent.Service.Lib/routing/AgentState.h"
#include "Agent.Service.Lib/routing/AgentTaskHandlerBase.h"
#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"
#include "core/text/lessiPred.h"

using ywAsyncRpcCommon::AgentMessage_t;

namespace {

int Flag(bool value) {
    return value ? 1 : 0;
}

// What a failure response and the work's own lines read of the message: kept
// whatever their length.
bool IsHeaderKey(const utf_string& key) {
    static const char* const kHeaderKeys[] = {
        "MessageId", "MessageType", "SourceEndpointId", "TargetEndpointId", "RecipientId",
        "SenderId",  "ResponseTo",  "ResponseStatus",   "Timeout",          "CreationTime"};
    for (const char* header : kHeaderKeys) {
        if (zv::string::iequal(key, header)) return true;
    }
    return false;
}

// The message as the work keeps it once its properties travel as their own
// data object: without the long values (the message's data), which the
// logs print as their length only and nothing reads again, so that a large
// message is not held whole for as long as its transfer lasts.
void DropLongValues(AgentMessage_t& message) {
    std::vector<utf_string> dropped;
    for (const auto& entry : message) {
        if (entry.second.size() > ywAsyncRpcCommon::kMaxPrintedValueLength &&
            !IsHeaderKey(entry.first)) {
            dropped.push_back(entry.first);
        }
    }
    for (const auto& key : dropped) message.Erase(key);
}

}  // namespace

AgentAsyncSendWork::AgentAsyncSendWork(IAgentState& state, const AgentMessage_t& message,
                                       const MessageRoutingInfo_t& route, bool sendFailureResponse,
                                       bool ignoreNotConnected)
    : AsyncSendTaskBase(std::make_shared<AgentAsyncSendWorkCallback>(
                            route.taskManager, route.deviceID, route.serverHandler),
                        INFINITE, INFINITE, INFINITE),
      m_state(state),
      m_sendFailureResponse(sendFailureResponse),
      m_pollBased(route.pollBased) {
    SetIgnoreNotConnected(ignoreNotConnected);
    YW_LOG_INFO << "device ID [" << GetCallback()->GetDeviceId() << "], ignoreNotConnected ["
                << Flag(ignoreNotConnected) << "], poll based [" << Flag(m_pollBased)
                << "], send failure response [" << Flag(m_sendFailureResponse) << "], MessageID ["
                << message.GetMessageId() << "]";
    // The properties' data object is made from the caller's message before
    // the work keeps its own copy, and that copy is made without the long
    // values: the message is never held twice beside its packed text.
    AddFile(message.GetTaskPropertiesData(utf_string()));
    for (const auto& file : message.GetFiles()) AddFile(file);
    m_message = message;
    if (m_message.IsResponse() && !m_message.IsValidResponse()) {
        m_discardedText = m_message.ToString(false);
    }
    DropLongValues(m_message);
}

bool AgentAsyncSendWork::ProcessResult(ywAsyncRpcCommon::SessionResult_t& result) {
    return CommonSendTaskBase::ProcessResult(result);
}

utf_string AgentAsyncSendWork::ToString() {
    return AsyncSendTaskBase::ToString() + ", MessageID [" + m_message.GetMessageId() + "]";
}

void AgentAsyncSendWork::OnStart() {
    DWORD cacheMs = 0;
    if (m_pollBased) {
        cacheMs = ywAsyncRpcCommon::SecondsToTimeoutMs(
            CallbackTaskManager()->GetQueueProcessor()->GetClientCacheTimeout());
    }
    DWORD timeoutMs = ywAsyncRpcCommon::kDefaultTimeoutMs;
    try {
        timeoutMs = m_message.GetTimeoutMs();
    } catch (const std::exception&) {
        // A "Timeout" that is no number gets the default wait.
        YW_LOG_WARN << "invalid Timeout [" << m_message.GetTimeout() << "], using ["
                    << ywAsyncRpcCommon::kDefaultTimeoutMs << "] ms";
    }
    const DWORD limit = std::max(timeoutMs, cacheMs);
    SetTotalTimeout(limit);
    YW_LOG_VERBOSE << ToString() << ", total allowed time [" << limit << "] ms";
}

bool AgentAsyncSendWork::Reschedule(DWORD delayMs) {
    const bool scheduled = AsyncSendTaskBase::Reschedule(delayMs);
    m_queued.set();
    return scheduled;
}

void AgentAsyncSendWork::OnComplete() {
    m_queued.set();
    YW_LOG_INFO << ToString() << ", send status [" << GetSendStatus() << "]";
    if (GetSendStatus() != 0) {
        PerformanceCounter::instance()->OnMessageSent();
        return;
    }
    if (!m_sendFailureResponse) return;
    if (m_message.IsResponse() && !m_message.IsValidResponse()) {
        // Failure responses are themselves failed responses: failures never
        // chain.
        YW_LOG_WARN << "failed to send invalid response message, discarding: " << m_discardedText;
        return;
    }
    se_exception_initializer guard;
    try {
        auto response = AgentTaskHandlerBase::MakeErrorResponse(
            m_message, 34, "MessageData: DeliveryFailed", GetTaskErrorText());
        m_state.RouteMessage(*response, true, true);
    }
    YW_GUARD_CATCH(guard)
}
