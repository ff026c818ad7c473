#pragma once
// Carries one agent message to the peer of a route (the server, or a
// plug-in through the plug-in send work) as a scheduled send task on the
// agent's worker pool: the message's properties first, then its attached
// files. The time limit comes from the message's "Timeout" and, for peers
// that poll, the queue processor's client-cache time-out. A send that fails
// is answered with a failure response when the caller asked for one.
#include "Agent.Service.Lib/routing/MessageRoutingInfo.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "AsyncRpcCommon/tasks/AsyncSendTask.h"
#include "core/threading/ResetEvents.h"

class IAgentState;

class AgentAsyncSendWorkCallback : public ywAsyncRpcCommon::AsyncCallbackBase {
public:
    using AsyncCallbackBase::AsyncCallbackBase;
};

class AgentAsyncSendWork : public ywAsyncRpcCommon::AsyncSendTaskBase {
public:
    AgentAsyncSendWork(IAgentState& state, const ywAsyncRpcCommon::AgentMessage_t& message,
                       const MessageRoutingInfo_t& route, bool sendFailureResponse,
                       bool ignoreNotConnected);

    bool ProcessResult(ywAsyncRpcCommon::SessionResult_t& result) override;
    // The send task's description and ", MessageID [" id "]".
    utf_string ToString() override;
    // Sets the time limit: max(the message's "Timeout", the client-cache
    // time-out of a poll-based route).
    void OnStart() override;
    void OnComplete() override;
    // The first run reschedules right after it queued the data objects.
    bool Reschedule(DWORD delayMs) override;
    // Set once the message is queued for its peer, or the work finished
    // without: one who hands on messages one after another waits for it, so
    // that pool threads running their works side by side keep their order.
    ywCore::event_handle_t GetQueuedEvent() { return m_queued.GetHandle(); }

    // The message without its long values (they travel in the properties'
    // data object, and nothing reads them again).
    const ywAsyncRpcCommon::AgentMessage_t& GetMessage() const { return m_message; }
    bool IsPollBased() const { return m_pollBased; }
    bool GetSendFailureResponse() const { return m_sendFailureResponse; }

protected:
    IAgentState& m_state;

private:
    ywAsyncRpcCommon::AgentMessage_t m_message;
    // The whole message as the log line of a failed send of an invalid
    // response shows it; made only for such a response.
    utf_string m_discardedText;
    const bool m_sendFailureResponse;
    const bool m_pollBased;
    ywCore::manualresetevent m_queued;
};
