// The plug-in endpoints that the agent state hands to plug-in supervision
// are served by the service object's local RPC server.
#include "Agent.Service.Lib/service/AgentRpcService.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "core/logging/logsite.h"

void TaskExecuter::AddIpcEndpoint(const utf_string& protocol, const utf_string& endpoint) {
    AgentRpcService::instance()->AddIpcEndpoint(protocol, endpoint);
}

bool TaskExecuter::RemoveIpcEndpoint(const utf_string& protocol, const utf_string& endpoint) {
    // Controllers remove their endpoints as they go, also inside the agent
    // state's destructor at exit, after the RPC service singleton may be gone:
    // then no server holds the endpoint, and asking for the service would
    // make a new one.
    if (!AgentRpcService::exists()) {
        YW_LOG_VERBOSE << "No RpcService anymore, endpoint [" << endpoint << "] skipped.";
        return false;
    }
    return AgentRpcService::instance()->RemoveIpcEndpoint(protocol, endpoint);
}

utf_string TaskExecuter::GetLrpcEndpoint() {
    return AgentRpcService::instance()->GetLrpcEndpoint();
}
