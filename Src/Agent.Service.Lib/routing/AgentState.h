#pragma once
// What message routing needs of the agent state, as one interface: the
// agent state (TaskExecuter) implements it, tests fake it. The router, its
// works and the task handler base reach the agent only through it.
#include "Agent.Service.Lib/plugins/IPluginRegistry.h"
#include "Agent.Service.Lib/plugins/WorkerProcessProxy.h"
#include "Agent.Service.Lib/routing/IAgentTaskHandler.h"
#include "core/base/types.h"
#include "core/threading/threadwork.h"

namespace ywAsyncRpcCommon {
class AgentMessage_t;
class CPropertyMap;
class IMessageResponseQueue;
class TaskManager;
}  // namespace ywAsyncRpcCommon

class CMessageRouter;
struct MessageRoutingInfo_t;

class IAgentState {
public:
    virtual ~IAgentState() = default;

    // The agent's own device ID.
    virtual utf_string DeviceID() const = 0;
    // The absolute value of the configured "MaxSendQueueLength".
    virtual long MaxSendQueueLength() const = 0;
    // The task manager over the synchronous server queue processor (peers
    // that poll the agent: plug-ins, and the server in server-initiated
    // mode), and the one over the agent's own client connection.
    virtual ywAsyncRpcCommon::TaskManager& GetSyncTaskManager() = 0;
    virtual ywAsyncRpcCommon::TaskManager& GetAsyncTaskManager() = 0;
    // "HttpServer": the local HTTP server is on (server-initiated mode).
    virtual bool IsHttpServer() const = 0;
    // The local HTTP server speaks HTTPS (its "HttpServerProtocol" is not
    // "http").
    virtual bool IsHttpsServer() const = 0;
    // The server's device ID as the connection controller holds it.
    virtual utf_string GetAmsDeviceId() = 0;
    virtual IPluginRegistry& GetPluginRegistry() = 0;
    // The send work that carries a message to a plug-in on its route, not
    // yet submitted.
    virtual ywCore::threadwork_ptr_t CreatePluginSendWork(
        const ywAsyncRpcCommon::AgentMessage_t& message, const MessageRoutingInfo_t& route,
        bool sendFailureResponse, bool ignoreNotConnected, const WorkerProcessProxy_t& proxy) = 0;
    // Submits a work to the agent's worker pool.
    virtual void SubmitWork(const ywCore::threadwork_ptr_t& work) = 0;
    // Sets "_dir_staging", "_dir_plugins", "_agent_path" and the
    // distribution properties in the map, replacing equal keys.
    virtual void AddPluginStartProperties(ywAsyncRpcCommon::CPropertyMap& properties) const = 0;
    // The process's response queue, where waiters for responses register.
    virtual ywAsyncRpcCommon::IMessageResponseQueue& GetResponseQueue() = 0;
    // Four dot-separated numbers, "0.0.0.0" when unknown.
    virtual utf_string AgentVersion() const = 0;

    // A fresh handler for the messages of the type (without regard to
    // case), made from the handler table the state was handed; empty when
    // the table has none for the type.
    virtual IAgentTaskHandler_ptr_t FindTaskHandler(const utf_string& messageType) = 0;

    // The agent's message router.
    virtual CMessageRouter& GetMessageRouter() = 0;
    // Routes a message: the router's SubmitWork with the same arguments, and
    // its result. Every piece of message routing sends through this call,
    // so that a test can see what was routed.
    virtual ywCore::threadwork_ptr_t RouteMessage(ywAsyncRpcCommon::AgentMessage_t& message,
                                                  bool sendFailureResponse, bool notifyWpc) = 0;
};
