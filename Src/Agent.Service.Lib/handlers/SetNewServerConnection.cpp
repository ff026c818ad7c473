#include "Agent.Service.Lib/handlers/SetNewServerConnection.h"

#include <cstdint>

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/connections/ConnectionController.h"
#include "Agent.Service.Lib/handlers/ConnectionInfoJson.h"
#include "Agent.Service.Lib/handlers/HandlerSupport.h"
#include "Agent.Service.Lib/handlers/SetServerConnectionPool.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "AsyncRpcCommon/message/DeviceId.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"
#include "core/text/rjson.h"

namespace amc = AgentMessageConstants;
using ProvisionClientLib::ConnectionsList_t;
using ywAsyncRpcCommon::AgentMessage_t;

utf_string SetNewServerConnection::GetMessageType() {
    return amc::kTypeSetNewServerConnection;
}

SetNewServerConnection::Request_t SetNewServerConnection::ParseMessage(
    const AgentMessage_t& request) {
    const zv::rjson json = zv::rjson::parse(request.GetMessageData());
    Request_t parsed;
    if (IsConnectionInfoJson(json)) {
        parsed.connect.push_back(ConnectionInfoFromJson(json));
        return parsed;
    }
    parsed.disconnect = taskhandlers::MemberOf(json, "disconnect").to_vector();
    parsed.connect.Assign(
        taskhandlers::MemberOf(json, "connect").to_vector(&ConnectionInfoFromJson));
    return parsed;
}

SetNewServerConnection::AffectedIds_t SetNewServerConnection::AffectedIds(
    const Request_t& request) {
    AffectedIds_t ids(request.disconnect.begin(), request.disconnect.end());
    for (const auto& info : request.connect) ids.insert(info.deviceID);
    return ids;
}

ConnectionsList_t SetNewServerConnection::NewTargets(const Request_t& request,
                                                     const AffectedIds_t& affected,
                                                     ConnectionController_t& controller) {
    ConnectionsList_t targets = request.connect;
    // Without anything to disconnect the connect list replaces all.
    if (request.disconnect.empty()) return targets;
    for (const auto& current : controller.GetConnectionTargets()) {
        if (affected.count(current.deviceID) == 0) targets.push_back(current);
    }
    targets.SortByPriority();
    return targets;
}

ywAsyncRpcCommon::TaskManager::FilterSessionFunc_t SetNewServerConnection::SessionFilter(
    AffectedIds_t affected, std::function<bool(const utf_string&)> isServerSession) {
    return [affected = std::move(affected),
            isServerSession = std::move(isServerSession)](const utf_string& deviceId) {
        if (!isServerSession(deviceId)) return false;
        return affected.empty() ||
               affected.count(ywAsyncRpcCommon::GetNoSuffixDeviceID(deviceId).first) != 0;
    };
}

bool SetNewServerConnection::GetResponseMessage(const AgentMessage_t& request,
                                                AgentMessage_t& response,
                                                ywCore::event_handle_t /*shutdownEvent*/) {
    YW_LOG_VERBOSE << "message: " << request.ToString(false);
    ywAsyncRpcCommon::AgentMessagingSupport::GetResponseMessage(request, response, true);
    utf_string text;
    std::uint32_t errorCode = 0;

    se_exception_initializer guard;
    try {
        const Request_t parsed = ParseMessage(request);
        const AffectedIds_t affected = AffectedIds(parsed);
        TaskExecuter& executer = *TaskExecuter::instance();
        const ConnectionsList_t targets =
            NewTargets(parsed, affected, executer.GetConnectionController());
        errorCode = SetServerConnectionPool::ApplyTargets(targets, text);
        if (errorCode == 0) {
            WorkerProcessManager& plugins = executer.GetWorkerProcessManager();
            for (const auto& id : plugins.CollectPluginIds(false)) {
                if (plugins.UnloadPlugin(id, kDefaultUnloadWaitMs)) continue;
                if (!text.empty()) text += ";";
                text += " Failed to unload plugin [" + id + "]";
                YW_LOG_WARN << " Failed to unload plugin [" << id << "]";
            }
            executer.SetAgentRunningMode(
                SessionFilter(affected, [&executer](const utf_string& deviceId) {
                    return executer.IsAmsSuffixDeviceId(deviceId);
                }));
        }
    }
    YW_GUARD_CATCH(guard)

    taskhandlers::TakeGuardFailure(guard, errorCode, text, ";");
    taskhandlers::SetErrorCodeAnswer(
        response, errorCode, text,
        errorCode != 0 ? amc::kStatusErrorProcessingRequest : amc::kStatusValidResponse);
    return errorCode != 0;
}
