#pragma once
// "UninstallAgent": the agent cannot remove its own package, so it answers
// the server first (and waits for that answer to leave), then hands the
// request to the discovery plug-in, which removes the package. The caller
// sends no second response.
#include <functional>

#include "Agent.Service.Lib/routing/IAgentTaskHandler.h"
#include "AsyncRpcCommon/message/PropertyMap.h"

class IAgentState;

class UninstallTaskHandler : public IAgentTaskHandler {
public:
    using PropertyFiller_t = std::function<void(ywAsyncRpcCommon::CPropertyMap&)>;

    // The package the discovery plug-in is asked to remove.
    static constexpr const char* kPackageName = "zviagent";
    // The least the answer's send is waited for.
    static constexpr DWORD kAnswerWaitMs = 30000;

    // answerWaitMs: the least wait for the answer's send, and its wait when
    // the route gives no longer one.
    explicit UninstallTaskHandler(IAgentState& state, DWORD answerWaitMs = kAnswerWaitMs)
        : m_state(state), m_answerWaitMs(answerWaitMs) {}

    utf_string GetMessageType() override;
    bool IsResponseAllowed(const ywAsyncRpcCommon::AgentMessage_t&) override { return false; }
    // Answers, forwards, and always returns false; the response stays
    // untouched. A stop (the event) ends the wait for the answer's send.
    bool GetResponseMessage(const ywAsyncRpcCommon::AgentMessage_t& request,
                            ywAsyncRpcCommon::AgentMessage_t& response,
                            ywCore::event_handle_t shutdownEvent) override;

    // Builds the answer and sends it to the server; true when its send
    // finished within the wait. The wait is the route's client-cache
    // time-out divided by 3 on a polled route, never below the least wait.
    bool SendResponseMessage(const ywAsyncRpcCommon::AgentMessage_t& request, DWORD code,
                             const PropertyFiller_t& filler,
                             const ywCore::event_handle_t& interrupt);
    // "MessageData": the filled map as a JSON object of strings, "version"
    // and "status" set before the filler runs. An empty filler throws.
    void BuildResponseMessage(const ywAsyncRpcCommon::AgentMessage_t& request, DWORD code,
                              const PropertyFiller_t& filler,
                              ywAsyncRpcCommon::AgentMessage_t& answer);
    // Routes the message and waits for its send work, ended early by the
    // interrupt; true when the work finished in time.
    virtual bool SendAmsMessage(ywAsyncRpcCommon::AgentMessage_t& message, DWORD timeoutMs,
                                const ywCore::event_handle_t& interrupt);

private:
    IAgentState& m_state;
    const DWORD m_answerWaitMs;
};
