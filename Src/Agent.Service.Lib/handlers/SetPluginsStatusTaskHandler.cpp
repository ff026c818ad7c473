#include "Agent.Service.Lib/handlers/SetPluginsStatusTaskHandler.h"

#include <vector>

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "core/base/Limits.h"
#include "core/errors/BasicException.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"
#include "core/text/lessiPred.h"
#include "core/text/rjson.h"

using ywAsyncRpcCommon::AgentMessage_t;
using PluginIdSet_t = WorkerProcessManager::PluginIdSet_t;
namespace C = AgentMessageConstants;

namespace {

PluginStatusAction_t ParseAction(const zv::rjson& element) {
    if (!element.is_object()) throw zv::basic_exception<std::string>("Not an object");
    const utf_string action = element.at("action").to_string();
    PluginStatusAction_t parsed;
    if (zv::string::EqualsIgnoringCase(action, "disable")) {
        parsed.disable = true;
    } else if (zv::string::EqualsIgnoringCase(action, "enable")) {
        parsed.disable = false;
    } else {
        throw zv::basic_exception<std::string>("Invalid action '" + action + "'!");
    }
    parsed.id = element.at("id").to_string();
    // The stored list is one text split at these characters: an id holding
    // one would come back as several other ids.
    if (parsed.id.find_first_of(WorkerProcessManager::kDisabledListSeparators) !=
        utf_string::npos) {
        throw zv::basic_exception<std::string>("Invalid plugin id '" + parsed.id + "'!");
    }
    return parsed;
}

std::vector<utf_string> ToVector(const PluginIdSet_t& ids) {
    return std::vector<utf_string>(ids.begin(), ids.end());
}

void Send(const AgentMessage_t& request, AgentMessage_t& response, const zv::rjson& answer) {
    ywAsyncRpcCommon::AgentMessagingSupport::GetResponseMessage(request, response, true);
    response.SetMessageData(answer.write());
    response.SetResponseStatus(C::kStatusValidResponse);
}

}  // namespace

utf_string SetPluginsStatusTaskHandler::GetMessageType() {
    return C::kTypeSetPluginsStatus;
}

WorkerProcessManager& SetPluginsStatusTaskHandler::GetWorkerProcessManager() {
    return TaskExecuter::instance()->GetWorkerProcessManager();
}

bool SetPluginsStatusTaskHandler::GetResponseMessage(const AgentMessage_t& request,
                                                     AgentMessage_t& response,
                                                     ywCore::event_handle_t /*shutdownEvent*/) {
    se_exception_initializer guard;
    try {
        const utf_string data = request.GetMessageData();
        YW_LOG_VERBOSE << "Received a SetPluginsStatus request: " << data;
        // Every action is parsed before anything changes.
        const std::vector<PluginStatusAction_t> actions =
            zv::rjson::parse(data).to_vector(&ParseAction);
        WorkerProcessManager& manager = GetWorkerProcessManager();
        if (!actions.empty()) {
            YW_LOG_INFO << "Updating plugins status; " << actions.size() << " actions requested";
            // The set compares without regard to case: a disabled id keeps
            // the case it was stored in.
            manager.UpdateRemotelyDisabledPlugins([actions](const PluginIdSet_t& current) {
                PluginIdSet_t next = current;
                for (const auto& action : actions) {
                    if (action.disable) {
                        next.insert(action.id);
                    } else {
                        next.erase(action.id);
                    }
                }
                return next;
            });
        }
        const WorkerProcessManager::DisabledPluginSets_t sets = manager.GetDisabledPlugins();
        auto answer = zv::rjson::object();
        answer.add("Result", "Success")
            .add("ResultMessage", "Operation succeeded")
            .add("DisabledPlugins", ToVector(sets.first))
            .add("ManuallyDisabledPlugins", ToVector(sets.second))
            .add("KnownPlugins", ToVector(manager.GetPluginIds()));
        Send(request, response, answer);
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) {
        // A list that the configuration's XML cannot carry (a NUL) is not
        // one of this request's own failures: the error response tells its
        // code.
        if (guard.GetErrorCode(0) == ywCore::kErrorMalformed) guard.Rethrow();
        auto answer = zv::rjson::object();
        answer.add("Result", "Failed").add("ResultMessage", "Exception: " + guard.GetErrorText());
        Send(request, response, answer);
    }
    return true;
}
