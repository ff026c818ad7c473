#pragma once
// Carries one agent message to a plug-in process: an agent send work on the
// plug-in's route (queued on the synchronous task manager for the process's
// device, collected when the plug-in polls its endpoint) that holds a usage
// reference of the plug-in for as long as it exists, so that the plug-in
// counts as in use while the message is under way.
#include "Agent.Service.Lib/plugins/WorkerProcessProxy.h"
#include "Agent.Service.Lib/routing/AgentAsyncSendWork.h"

class PluginAsyncSendWork : public AgentAsyncSendWork {
public:
    PluginAsyncSendWork(IAgentState& state, const ywAsyncRpcCommon::AgentMessage_t& message,
                        const MessageRoutingInfo_t& route, bool sendFailureResponse,
                        bool ignoreNotConnected, const WorkerProcessProxy_t& proxy);
    // Releases the usage reference before the send work goes.
    ~PluginAsyncSendWork() override;

    const WorkerProcessProxy_t& GetProxy() const { return m_proxy; }

private:
    WorkerProcessProxy_t m_proxy;
};
