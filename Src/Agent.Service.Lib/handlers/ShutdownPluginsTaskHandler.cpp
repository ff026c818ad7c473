#include "Agent.Service.Lib/handlers/ShutdownPluginsTaskHandler.h"

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/plugins/WorkerProcessManager.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "core/logging/logsite.h"
#include "core/text/lessiPred.h"

using ywAsyncRpcCommon::AgentMessage_t;
using ywAsyncRpcCommon::MessageOrigin_t;
namespace C = AgentMessageConstants;

utf_string ShutdownPluginsTaskHandler::GetMessageType() {
    return C::kTypeShutdownAllPlugins;
}

bool ShutdownPluginsTaskHandler::GetResponseMessage(const AgentMessage_t& request,
                                                    AgentMessage_t& response,
                                                    ywCore::event_handle_t /*shutdownEvent*/) {
    const utf_string data = request.GetMessageData();
    ywAsyncRpcCommon::AgentMessagingSupport::GetResponseMessage(request, response, true);
    utf_string status = C::kStatusValidResponse;
    // The discovery plug-in shuts the others down around its package work
    // and waits for the answer itself. Who asked is what the transport
    // tells, never the message's own "SenderId", which anyone can write.
    const MessageOrigin_t& origin = request.GetOrigin();
    const bool fromDiscovery =
        origin.kind == MessageOrigin_t::Kind::Plugin &&
        zv::string::EqualsIgnoringCase(origin.pluginId, C::kRecipientDiscovery);
    WorkerProcessManager& manager = TaskExecuter::instance()->GetWorkerProcessManager();
    for (const auto& id : manager.CollectPluginIds(false)) {
        if (fromDiscovery && zv::string::EqualsIgnoringCase(id, C::kRecipientDiscovery)) continue;
        if (!manager.UnloadPlugin(id, kUnloadWaitMs)) {
            status = C::kStatusErrorProcessingRequest;
            break;
        }
    }
    response.SetMessageData(data);
    response.SetResponseStatus(status);
    YW_LOG_VERBOSE << "response message: " << response.ToString(false);
    return true;
}
