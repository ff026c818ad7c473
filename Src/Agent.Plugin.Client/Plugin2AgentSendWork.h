#pragma once
// The send work of one message a plug-in sends: it carries the message to
// the agent's handler "ah_Plugin2AgentHandler" as a send task of the
// plug-in's task manager (the message's properties as "TaskProperties",
// then its attached files) within the message's "Timeout", and hands a
// message that did not get through back to the executer as failed.
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "AsyncRpcCommon/tasks/AsyncSendTask.h"

namespace ZorvikAgentPluginClientImpl {

class Plugin2AgentSendWorkCallback : public ywAsyncRpcCommon::AsyncCallbackBase {
public:
    // The device ID is the executer's server ID for the agent.
    Plugin2AgentSendWorkCallback(ywAsyncRpcCommon::TaskManager* taskManager,
                                 const utf_string& deviceId);
    ~Plugin2AgentSendWorkCallback() override;
};

class Plugin2AgentSendWork : public ywAsyncRpcCommon::AsyncSendTaskBase {
public:
    // Keeps its own copy of the message. A message longer as it travels
    // than SentMessageLimit (Limits.h) throws w32_exception 27.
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
    ywAsyncRpcCommon::AgentMessage_t m_message;
};

}  // namespace ZorvikAgentPluginClientImpl
