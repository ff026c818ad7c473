#include "Agent.Service.Lib/interim/RoutingStandIns.h"

#include <memory>

#include "Agent.Service.Lib/AgentAsyncSendWork.h"
#include "core/errors/exceptions.h"

bool NoPluginRegistry::IsPluginRegistered(const utf_string& /*pluginId*/, bool& enabled) {
    enabled = false;
    return false;
}

WorkerProcessProxy_t NoPluginRegistry::GetWorkerProcessProxy(const utf_string& pluginId,
                                                             bool /*notifyWpc*/) {
    throw w32_exception("plugin [" + pluginId + "] is not registered", 2);
}

utf_string NoPluginRegistry::FindWpcByDeviceID(const utf_string& /*deviceId*/) {
    return utf_string();
}

ywCore::threadwork_ptr_t MakePluginSendWork(IAgentState& state,
                                            const ywAsyncRpcCommon::AgentMessage_t& message,
                                            const MessageRoutingInfo_t& route,
                                            bool sendFailureResponse, bool ignoreNotConnected) {
    return std::make_shared<AgentAsyncSendWork>(state, message, route, sendFailureResponse,
                                                ignoreNotConnected);
}
