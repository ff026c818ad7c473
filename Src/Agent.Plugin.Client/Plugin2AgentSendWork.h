#pragma once
// The send work of one message a plug-in sends: it carries the message to
// the agent's handler "ah_Plugin2AgentHandler" as a send task of the
// plug-in's task manager (the message's properties as "TaskProperties",
// then its attached files) within the message's "Timeout", and hands a
// message that did not get through back to the executer as failed.
#include <atomic>

#include "AsyncRpcCommon/message/AgentMessage.h"
#include "AsyncRpcCommon/tasks/AsyncSendTask.h"
#include "core/base/types.h"

namespace ZorvikAgentPluginClientImpl {

// True once every send work made so far has ended (delivered, handed back
// as failed, or dropped unrun), false when the time passed first. The
// executer's stop ends the sends still on their way, so a plug-in that
// answers before it is stopped waits for this first.
bool WaitUntilSendsEnd(DWORD timeoutMs);

class Plugin2AgentSendWorkCallback : public ywAsyncRpcCommon::AsyncCallbackBase {
public:
    // The device ID is the executer's server ID for the agent.
    Plugin2AgentSendWorkCallback(ywAsyncRpcCommon::TaskManager* taskManager,
                                 const utf_string& deviceId);
    ~Plugin2AgentSendWorkCallback() override;
};

class Plugin2AgentSendWork : public ywAsyncRpcCommon::AsyncSendTaskBase {
public:
    // Takes the message over (a caller that keeps its own passes a copy);
    // a failed send hands it back whole. A message longer as it travels
    // than SentMessageLimit (Limits.h) throws w32_exception 27.
    Plugin2AgentSendWork(const ywAsyncRpcCommon::ISendTaskCallback_ptr_t& callback,
                         ywAsyncRpcCommon::AgentMessage_t&& message);
    // Keeps a copy of the message, made once the message's travelling form
    // exists and its text is freed: a large message is not held three
    // times at once.
    Plugin2AgentSendWork(const ywAsyncRpcCommon::ISendTaskCallback_ptr_t& callback,
                         const ywAsyncRpcCommon::AgentMessage_t& message);
    ~Plugin2AgentSendWork() override;

    bool ProcessResult(ywAsyncRpcCommon::SessionResult_t& result) override;
    // The total allowed time is the message's time-out.
    void OnStart() override;
    // A message that was not sent goes to TaskExecuter::DeliverFailedMessage.
    void OnComplete() override;

    const ywAsyncRpcCommon::AgentMessage_t& GetMessage() const { return m_message; }

private:
    // The message's properties as they travel, made before the work holds
    // the message.
    Plugin2AgentSendWork(const ywAsyncRpcCommon::ISendTaskCallback_ptr_t& callback,
                         const ywAsyncRpcCommon::IDataExchange_ptr_t& properties,
                         ywAsyncRpcCommon::AgentMessage_t&& message);
    Plugin2AgentSendWork(const ywAsyncRpcCommon::ISendTaskCallback_ptr_t& callback,
                         const ywAsyncRpcCommon::IDataExchange_ptr_t& properties,
                         const ywAsyncRpcCommon::AgentMessage_t* copied);
    void AddMessageFiles(const ywAsyncRpcCommon::IDataExchange_ptr_t& properties);
    static ywAsyncRpcCommon::IDataExchange_ptr_t TravellingProperties(
        const ywAsyncRpcCommon::AgentMessage_t& message);

    // Takes the work out of the count WaitUntilSendsEnd waits on, once.
    void EndInFlight();

    ywAsyncRpcCommon::AgentMessage_t m_message;
    std::atomic<bool> m_inFlight{false};
};

}  // namespace ZorvikAgentPluginClientImpl
