#include "Agent.Service.Lib/handlers/InstallCompleteTaskHandler.h"

#include <boost/algorithm/string/join.hpp>
#include <cstdint>

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"
#include "core/text/rjson.h"

using ywAsyncRpcCommon::AgentMessage_t;
using PluginIdSet_t = WorkerProcessManager::PluginIdSet_t;

utf_string InstallCompleteTaskHandler::GetMessageType() {
    return AgentMessageConstants::kTypePluginsInstallationComplete;
}

WorkerProcessManager& InstallCompleteTaskHandler::GetWorkerProcessManager() {
    return TaskExecuter::instance()->GetWorkerProcessManager();
}

PluginIdSet_t InstallCompleteTaskHandler::RefreshAndGetPluginIds() {
    WorkerProcessManager& manager = GetWorkerProcessManager();
    manager.RefreshPluginsInfo();
    return manager.GetPluginIds();
}

bool InstallCompleteTaskHandler::GetResponseMessage(const AgentMessage_t& request,
                                                    AgentMessage_t& response,
                                                    ywCore::event_handle_t /*shutdownEvent*/) {
    se_exception_initializer guard;
    try {
        // A failed refresh leaves the disabled list as it is.
        const PluginIdSet_t ids = RefreshAndGetPluginIds();
        YW_LOG_INFO << "The list of controlled plugins has changed [" << boost::join(ids, ",")
                    << "],  updating disabled plugins.";
        // The set compares without regard to case; a kept id keeps the case
        // it was stored in.
        GetWorkerProcessManager().UpdateRemotelyDisabledPlugins(
            [ids](const PluginIdSet_t& disabled) {
                PluginIdSet_t kept;
                for (const auto& id : disabled) {
                    if (ids.count(id) != 0) kept.insert(id);
                }
                return kept;
            });
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) YW_LOG_WARN << "refresh failed; " << guard.GetErrorText();

    YW_LOG_VERBOSE << "sending response";
    ywAsyncRpcCommon::AgentMessagingSupport::GetResponseMessage(request, response, true);
    if (guard.size() != 0) {
        auto error = zv::rjson::object();
        // The recorded code's low 32 bits, signed: "no code" reads -1.
        error.add(AgentMessageConstants::kErrorCode,
                  static_cast<std::int32_t>(static_cast<std::uint32_t>(guard.GetErrorCode(0))));
        error.add(AgentMessageConstants::kErrorMessage, guard.GetErrorText());
        response.SetMessageData(error.write());
        response.SetResponseStatus(AgentMessageConstants::kStatusErrorProcessingRequest);
    }
    return true;
}
