#include "Agent.Service.Lib/interim/RoutingStandIns.h"

#include <memory>

#include "Agent.Service.Lib/AgentAsyncSendWork.h"

ywCore::threadwork_ptr_t MakePluginSendWork(IAgentState& state,
                                            const ywAsyncRpcCommon::AgentMessage_t& message,
                                            const MessageRoutingInfo_t& route,
                                            bool sendFailureResponse, bool ignoreNotConnected) {
    return std::make_shared<AgentAsyncSendWork>(state, message, route, sendFailureResponse,
                                                ignoreNotConnected);
}
