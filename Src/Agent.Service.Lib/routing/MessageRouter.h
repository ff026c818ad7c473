#pragma once
// The agent's message router: every message the agent must deliver (from
// the server, from a plug-in, or made by the agent itself) passes here and
// leaves as a thread work that carries it to the agent's own handlers, to a
// plug-in, or to the server. Messages that cannot be delivered are answered
// with failure responses; a fixed set of agent operations is redirected to
// the discovery plug-in.
//
// The router keeps no state besides the agent state it serves; every
// operation is const and may be called from any thread.
#include <exception>
#include <set>

#include "Agent.Service.Lib/routing/MessageRoutingInfo.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "core/base/types.h"
#include "core/text/lessiPred.h"
#include "core/threading/ResetEvents.h"
#include "core/threading/threadwork.h"

class IAgentState;
class WorkerProcessProxy_t;

class CMessageRouter {
public:
    using RedirectSet_t = std::set<utf_string, zv::string::lessiPred>;

    // Server handler of routes to a plug-in and to the server.
    static constexpr const char* kPluginHandler = "wph_Agent2PluginHandler";
    static constexpr const char* kServerHandler = "amsh_Agent2AMSHandler";
    static constexpr const char* kDeliveryFailedText =
        "MessageData: DeliveryFailed, message was not persisted";
    static constexpr DWORD kRouterErrorCode = 22;
    // The code of refusals of what a plug-in may not ask for.
    static constexpr DWORD kNotAllowedCode = 13;

    explicit CMessageRouter(IAgentState& state) : m_state(state) {}
    CMessageRouter(const CMessageRouter&) = delete;
    CMessageRouter& operator=(const CMessageRouter&) = delete;

    // Checks the sender, preprocesses, then routes; the work made (already
    // submitted), or empty. A message for a plug-in that is starting waits
    // for its registration and then goes on by itself; it yields no work.
    ywCore::threadwork_ptr_t SubmitWork(ywAsyncRpcCommon::AgentMessage_t& message,
                                        bool sendFailureResponse, bool notifyWpc) const;
    // Redirects the agent operations that the discovery plug-in carries out
    // and gives messages for it the plug-in start properties and the
    // channel of their origin ("_origin_channel"); true when the message was
    // redirected.
    bool PreprocessMessage(ywAsyncRpcCommon::AgentMessage_t& message) const;
    ywCore::threadwork_ptr_t SubmitWorkDirect(const ywAsyncRpcCommon::AgentMessage_t& message,
                                              bool sendFailureResponse, bool notifyWpc) const;
    MessageRoutingInfo_t GetAmsRoutingInfo(const ywAsyncRpcCommon::AgentMessage_t& message) const;
    MessageRoutingInfo_t GetPluginRoutingInfo(const ywAsyncRpcCommon::AgentMessage_t& message,
                                              const utf_string& pluginDeviceId) const;
    // Routes the error response (code 22, the text as its context) when
    // sendResponse is set; otherwise logs and returns an empty work.
    ywCore::threadwork_ptr_t BuildErrorResponse(const ywAsyncRpcCommon::AgentMessage_t& message,
                                                const utf_string& text, bool sendResponse,
                                                bool notifyWpc) const;

    // Waits for the event (the work's completion event when empty), the
    // shutdown of the work's pool or the interrupt, for max(timeout, minimum
    // wait); true when the work completed.
    static bool WaitWork(ywCore::event_handle_t event, const ywCore::threadwork_ptr_t& work,
                         DWORD timeoutMs, DWORD minimumWaitMs,
                         const ywCore::event_handle_t& interrupt);
    // WaitWork on the event that tells the work's outcome: for a send work
    // the one set after its completion has run (a failure response is
    // routed by then), else the work's completion event.
    static bool WaitWorkCompletion(const ywCore::threadwork_ptr_t& work, DWORD timeoutMs,
                                   DWORD minimumWaitMs, const ywCore::event_handle_t& interrupt);

    // The message types redirected from the agent to the discovery plug-in.
    static const RedirectSet_t& RedirectSet();

private:
    // Whether a message of a plug-in (or of unknown origin) to this agent
    // or to another plug-in asks for something only the server may; logs
    // and routes the refusal.
    // Whether the message is for the agent itself or for a plug-in (the
    // targets a sender's checks guard), not for the server.
    bool IsForAgentOrPlugin(const ywAsyncRpcCommon::AgentMessage_t& message) const;
    bool RefuseFromPlugin(const ywAsyncRpcCommon::AgentMessage_t& message,
                          ywCore::threadwork_ptr_t& refusal) const;
    // routed: the plug-in is unknown or disabled and its error response
    // was routed already (or not asked for), or the message waits for the
    // plug-in's registration.
    ywCore::threadwork_ptr_t SendToPlugin(const ywAsyncRpcCommon::AgentMessage_t& message,
                                          bool sendFailureResponse, bool notifyWpc,
                                          bool& routed) const;
    // The rest of a plug-in message's way once its proxy is had (proxy set)
    // or cannot be had (error set): the send work, not yet submitted, or
    // empty when the message is dropped or failed (logged).
    ywCore::threadwork_ptr_t SendWithProxy(const ywAsyncRpcCommon::AgentMessage_t& message,
                                           const utf_string& name,
                                           const WorkerProcessProxy_t* proxy,
                                           const std::exception_ptr& error,
                                           bool sendFailureResponse) const;
    // A message that waited for its plug-in's registration goes on as one
    // that did not wait: the work submitted (its queued event returned, so
    // that the next waiting message follows it), or the failure response.
    ywCore::event_handle_t DeliverWaiting(const ywAsyncRpcCommon::AgentMessage_t& message,
                                          const WorkerProcessProxy_t* proxy,
                                          const std::exception_ptr& error, bool sendFailureResponse,
                                          bool notifyWpc) const;
    ywCore::threadwork_ptr_t SendToServer(const ywAsyncRpcCommon::AgentMessage_t& message,
                                          bool sendFailureResponse) const;
    // size <= the agent's limit and connected.
    bool Admits(std::size_t size, bool connected) const;

    IAgentState& m_state;
};
