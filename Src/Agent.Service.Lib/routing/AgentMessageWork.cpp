#include "Agent.Service.Lib/routing/AgentMessageWork.h"

#include <cstdint>
#include <memory>

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/routing/AgentState.h"
#include "Agent.Service.Lib/routing/AgentTaskHandlerBase.h"
#include "AsyncRpcCommon/message/MessageResponseQueue.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"
#include "core/threading/IThreadpool.h"

using ywAsyncRpcCommon::AgentMessage_t;

namespace {

// Error responses carry the newest exception's own text and a 32-bit code; an exception without a
// code of its own (recorded with all bits set) shows as 0xFFFFFFFF.
std::uint32_t ResponseCode(DWORD code) {
    return code > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<std::uint32_t>(code);
}

}  // namespace

AgentMessageWork::AgentMessageWork(IAgentState& state, const AgentMessage_t& message,
                                   bool sendFailureResponse)
    : threadwork("AgentMessageWork"),
      m_state(state),
      m_message(message),
      m_sendFailureResponse(sendFailureResponse) {}

ywCore::event_handle_t AgentMessageWork::PoolShutdownEvent() {
    try {
        return GetThreadpoolRef().GetShutdownEvent();
    } catch (const w32_exception&) {
        return nullptr;
    }
}

void AgentMessageWork::execute() {
    auto response = std::make_shared<AgentMessage_t>();
    const bool isResponse = m_message.IsResponse();
    bool send = !isResponse;

    se_exception_initializer guard;
    try {
        bool done = false;
        if (isResponse) {
            const auto posted =
                m_state.GetResponseQueue().PostResponse(m_message.GetResponseTo(), m_message);
            if (posted.found && posted.process == 1) {
                send = false;
                done = true;
            }
        }
        if (!done) {
            if (const auto found = m_state.FindTaskHandler(m_message.GetMessageType())) {
                auto& handler = *found;
                if (isResponse && !handler.IsResponseAllowed(m_message)) {
                    YW_LOG_VERBOSE << "response message is not allowed, discarding: "
                                   << m_message.ToString(false);
                    send = false;
                } else {
                    send = handler.GetResponseMessage(m_message, *response, PoolShutdownEvent());
                    YW_LOG_VERBOSE << "work was completed, response flag [" << (send ? 1 : 0)
                                   << "]";
                }
            } else if (isResponse && !m_message.IsValidResponse()) {
                YW_LOG_WARN << "failed to send invalid response message, discarding: "
                            << m_message.ToString(true);
                send = false;
            } else if (isResponse) {
                // A valid response that nobody waits for and no handler takes
                // is not a request: answering it would bounce between peers.
                YW_LOG_VERBOSE << "response message is not allowed, discarding: "
                               << m_message.ToString(false);
                send = false;
            } else {
                const utf_string text = "Invalid message type [" + m_message.GetMessageType() + "]";
                YW_LOG_WARN << text << ", message: " << m_message.ToString(true);
                AgentTaskHandlerBase::BuildErrorResponse(*response, m_message, 34, text, "");
                response->SetResponseStatus(AgentMessageConstants::kStatusErrorProcessingRequest);
                send = true;
            }
        }
    }
    YW_GUARD_CATCH(guard)

    if (guard.size() != 0) {
        send = false;
        if (!isResponse || m_message.IsValidResponse()) {
            // A message that may not be answered at all (a plug-in's
            // shut-down) ends here without a response.
            se_exception_initializer answerGuard;
            try {
                AgentTaskHandlerBase::BuildErrorResponse(*response, m_message,
                                                         ResponseCode(guard.GetErrorCode(0)),
                                                         guard.get_exception_info(0).message, "");
                response->SetResponseStatus(AgentMessageConstants::kStatusErrorProcessingRequest);
                send = true;
            }
            YW_GUARD_CATCH(answerGuard)
        } else {
            YW_LOG_WARN << "failed to send invalid response message, discarding: "
                        << m_message.ToString(true);
        }
    }
    if (send) m_state.RouteMessage(*response, m_sendFailureResponse, true);
}
