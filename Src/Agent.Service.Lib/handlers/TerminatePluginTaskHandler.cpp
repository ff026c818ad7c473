#include "Agent.Service.Lib/handlers/TerminatePluginTaskHandler.h"

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/plugins/WorkerProcessManager.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "core/errors/BasicException.h"
#include "core/logging/logsite.h"
#include "core/text/rjson.h"

using ywAsyncRpcCommon::AgentMessage_t;
namespace C = AgentMessageConstants;

utf_string TerminatePluginTaskHandler::GetMessageType() {
    return C::kTypeKillPlugin;
}

bool TerminatePluginTaskHandler::GetResponseMessage(const AgentMessage_t& request,
                                                    AgentMessage_t& response,
                                                    ywCore::event_handle_t /*shutdownEvent*/) {
    utf_string status = C::kStatusValidResponse;
    const utf_string data = request.GetMessageData();
    const zv::rjson root = zv::rjson::parse(data);
    if (!root.is_object()) throw zv::basic_exception<std::string>("Not an object");
    ywAsyncRpcCommon::AgentMessagingSupport::GetResponseMessage(request, response, true);
    // A missing "id" reads as null: the empty id, which names no plug-in.
    const utf_string id = root.has("id") ? root.at("id").to_string() : utf_string();
    if (!TaskExecuter::instance()->GetWorkerProcessManager().UnloadPlugin(id, kUnloadWaitMs)) {
        status = C::kStatusErrorProcessingRequest;
    }
    response.SetMessageData(data);
    response.SetResponseStatus(status);
    YW_LOG_VERBOSE << "request data [" << data
                   << "], response message: " << response.ToString(false);
    return true;
}
