#pragma once
// The plug-in's messaging facade: it starts the channel to the agent, waits
// for its end and stops it, and hands the agent's messages, and the
// messages that could not be sent, to the plug-in's callbacks. One per
// process.
#include <functional>
#include <memory>
#include <string>

#include "Agent.Plugin.Client/TaskExecuter.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "core/base/singleton.h"
#include "core/base/types.h"

namespace ZorvikAgentPluginClient {

using MessageCallbackFunc_t = ZorvikAgentPluginClientImpl::MessageCallbackFunc_t;
using SendMessageCallbackFunc_t = ZorvikAgentPluginClientImpl::SendMessageCallbackFunc_t;

class Communications : public ywCore::singleton<Communications> {
public:
    ~Communications() override;

    // Tests only: ends the process's facade; the next use makes a new one.
    static void ResetForTests() { destroy(); }

    // Replaces both callbacks, starts the executer, then sets its endpoint
    // up (alive block, RPC client work); the errors of either pass to the
    // caller.
    void Start(const std::string& endpoint, const std::string& clientId,
               const std::string& ipcProtocol, MessageCallbackFunc_t messageCallback,
               MessageCallbackFunc_t failedMessageCallback);
    // The executer's wait without a time-out.
    DWORD Wait();
    // Stops the executer within 5000 ms and flushes the log.
    void Stop();

    // Queued flag and message count of one send, and the message as the
    // send completed it: the send work's own (not a copy), kept while the
    // result lives, to be read (never changed) after the send.
    struct SendMessageResult_t {
        bool queued = false;
        std::size_t count = 0;
        std::shared_ptr<const ywAsyncRpcCommon::AgentMessage_t> message;
    };
    // Hands the message to the executer's send (completed in place); never
    // waits for the agent.
    SendMessageResult_t SendMessage(ywAsyncRpcCommon::AgentMessage_t& message,
                                    std::size_t maxPending);
    SendMessageResult_t SendMessage(ywAsyncRpcCommon::AgentMessage_t& message,
                                    const SendMessageCallbackFunc_t& callback,
                                    std::size_t maxPending);
    // The same for a message the caller hands over: it is not copied.
    SendMessageResult_t SendMessage(ywAsyncRpcCommon::AgentMessage_t&& message,
                                    std::size_t maxPending);

    // Call the stored callback, if any, on the calling thread.
    void ProcessMessageReceived(const ywAsyncRpcCommon::AgentMessage_t& message);
    void ProcessMessageFailed(const ywAsyncRpcCommon::AgentMessage_t& message);

protected:
    // Seeds the C library's generator; with the argument "debugbreak" set
    // to true, yes or 1 waits for ENTER so that a debugger can be attached.
    Communications();
    friend class ywCore::singleton<Communications>;

private:
    MessageCallbackFunc_t m_messageCallback;
    MessageCallbackFunc_t m_failedMessageCallback;
};

}  // namespace ZorvikAgentPluginClient
