#pragma once
// Stand-in of what message routing needs of plug-in supervision: plug-in
// sends are plain send works on the plug-in route. Plug-in supervision
// replaces it.
#include "Agent.Service.Lib/AgentState.h"
#include "core/threading/threadwork.h"

// The send work of a message for a plug-in: an agent send work on the route.
ywCore::threadwork_ptr_t MakePluginSendWork(IAgentState& state,
                                            const ywAsyncRpcCommon::AgentMessage_t& message,
                                            const MessageRoutingInfo_t& route,
                                            bool sendFailureResponse, bool ignoreNotConnected);
