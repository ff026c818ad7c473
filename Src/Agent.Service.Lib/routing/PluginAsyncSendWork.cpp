#include "Agent.Service.Lib/routing/PluginAsyncSendWork.h"

PluginAsyncSendWork::PluginAsyncSendWork(IAgentState& state,
                                         const ywAsyncRpcCommon::AgentMessage_t& message,
                                         const MessageRoutingInfo_t& route,
                                         bool sendFailureResponse, bool ignoreNotConnected,
                                         const WorkerProcessProxy_t& proxy)
    : AgentAsyncSendWork(state, message, route, sendFailureResponse, ignoreNotConnected),
      m_proxy(proxy) {}

// The proxy, a member, goes before the base parts.
PluginAsyncSendWork::~PluginAsyncSendWork() = default;
