#include "Agent.Service.Lib/handlers/SetLogLevelTaskHandler.h"

#include <cstdint>
#include <set>

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/handlers/ConfigTemplateFile.h"
#include "Agent.Service.Lib/handlers/HandlerSupport.h"
#include "Agent.Service.Lib/routing/AgentNotifications.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "Agent.Service.Lib/state/TaskExecuterConfigProtection.h"
#include "AsyncRpcCommon/config/ConfigUtility.h"
#include "AsyncRpcCommon/message/TimeText.h"
#include "core/errors/BasicException.h"
#include "core/errors/ErrorText.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logger.h"
#include "core/logging/logsite.h"
#include "core/text/lessiPred.h"
#include "core/text/rjson.h"

namespace amc = AgentMessageConstants;
using ywAsyncRpcCommon::AgentMessage_t;
using MessageOrigin_t = ywAsyncRpcCommon::MessageOrigin_t;

namespace {

using Targets_t = std::set<utf_string, zv::string::lessiPred>;

// A guard's code as the answer writes it: signed, so that "no code of its
// own" (all bits set) reads -1.
std::int32_t SignedCode(DWORD code) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(code));
}

// Only the server and the agent itself may change log levels: the decision
// rests on where the message really came from, not on the endpoint and
// sender it names.
void CheckOrigin(const AgentMessage_t& request) {
    const MessageOrigin_t& origin = request.GetOrigin();
    if (origin.kind == MessageOrigin_t::Kind::Server ||
        origin.kind == MessageOrigin_t::Kind::Agent) {
        return;
    }
    const utf_string sender =
        origin.kind == MessageOrigin_t::Kind::Plugin ? origin.pluginId : request.GetSenderId();
    const utf_string text = "Source [" + request.GetSourceEndpointId() + "] and Sender [" + sender +
                            "] are not allowed for this message.";
    YW_LOG_ERROR << text;
    throw w32_exception(text, 22);
}

// The level message to one plug-in: the level text exactly as it came.
AgentMessage_t LevelMessage(const utf_string& deviceId, const utf_string& pluginId,
                            const utf_string& type, const utf_string& level) {
    return NewAgentMessage(deviceId, deviceId, pluginId, type, amc::kDefaultMessageTimeout,
                           zv::rjson::object().add("logLevel", level).write());
}

}  // namespace

utf_string SetLogLevelTaskHandler::GetMessageType() {
    return amc::kTypeSetLogLevel;
}

bool SetLogLevelTaskHandler::GetResponseMessage(const AgentMessage_t& request,
                                                AgentMessage_t& response,
                                                ywCore::event_handle_t /*shutdownEvent*/) {
    const utf_string data = taskhandlers::BeginAnswer(request, response);

    utf_string status = amc::kStatusValidResponse;
    std::int32_t errorCode = 0;
    utf_string errorMessage;
    bool levelKnown = false;
    Targets_t targets;
    utf_string level;
    WorkerProcessManager::PluginIdSet_t pluginIds;

    se_exception_initializer guard;
    try {
        CheckOrigin(request);
        TaskExecuter& executer = *TaskExecuter::instance();
        pluginIds = executer.GetWorkerProcessManager().CollectPluginIds(true);

        const zv::rjson json = zv::rjson::parse(data);
        if (!json.is_object()) throw zv::basic_exception<std::string>("Not an object");
        if (json.has("pluginId")) {
            const zv::rjson ids = json.at("pluginId");
            if (ids.is_array()) {
                for (std::size_t i = 0; i < ids.size(); ++i) {
                    targets.insert(ids.element(i).to_string());
                }
            } else {
                targets.insert(ids.to_string());
            }
        }
        if (json.has("logLevel")) level = json.at("logLevel").to_string();

        bool enabled = false;
        std::uint64_t bits = 0;
        levelKnown = ywCore::ParseLog4NetLevelName(level, enabled, bits);
        if (!levelKnown) {
            status = amc::kStatusErrorProcessingRequest;
            errorCode = 22;
            errorMessage = "Failed to process log level [" + level + "]";
        } else {
            const bool agent = targets.empty() || targets.count(amc::kRecipientAgentService) != 0;
            const bool discovery = targets.empty() || targets.count(amc::kRecipientDiscovery) != 0;
            if (agent || discovery) {
                ywAsyncRpcCommon::CMapXml document("configuration");
                ywAsyncRpcCommon::ConfigUtility::SetupConfigRoot(document, "");
                ywAsyncRpcCommon::ConfigUtility::SetupConfigLogging(
                    document, enabled, static_cast<int>(bits), 1, true);
                ConfigTemplateFile file;
                se_exception_initializer writeGuard;
                try {
                    file.Write(document);
                }
                YW_GUARD_CATCH(writeGuard)
                if (writeGuard.size() != 0) {
                    status = amc::kStatusErrorProcessingRequest;
                    errorCode = 5;
                    errorMessage = "Failed to create config template [" + file.GetFileName() + "]";
                } else {
                    utf_string agentErrors, discoveryErrors;
                    if (agent) {
                        agentErrors =
                            executer
                                .ProcessPolicy(file.GetFileName(),
                                               TaskExecuterConfigProtection::ConfigProtection_t())
                                .error;
                    }
                    if (discovery) {
                        discoveryErrors =
                            executer
                                .ProcessWorkProcPolicy(file.GetFileName(), amc::kRecipientDiscovery)
                                .error;
                    }
                    if (!agentErrors.empty() || !discoveryErrors.empty()) {
                        status = amc::kStatusErrorProcessingRequest;
                        errorCode = -1;
                        errorMessage = "Failed to process config file, errors [" + agentErrors +
                                       "], [" + discoveryErrors + "]";
                    }
                }
            }
        }
    }
    YW_GUARD_CATCH(guard)

    // The plug-ins are told whatever became of the configuration files, but
    // not after a failure that ended the work above, nor for an unknown
    // level.
    if (guard.size() == 0 && levelKnown) {
        TaskExecuter& executer = *TaskExecuter::instance();
        const utf_string deviceId = executer.DeviceID();
        for (const auto& id : pluginIds) {
            if (!targets.empty() && targets.count(id) == 0) continue;
            se_exception_initializer pluginGuard;
            try {
                AgentMessage_t message =
                    LevelMessage(deviceId, id, request.GetMessageType(), level);
                executer.RouteMessage(message, false, false);
            }
            YW_GUARD_CATCH(pluginGuard)
            if (pluginGuard.size() != 0) {
                YW_LOG_WARN << "failed to process plugin [" << id
                            << "], error: " << pluginGuard.GetErrorText();
            }
        }
    }

    if (guard.size() != 0) {
        errorCode = SignedCode(guard.GetErrorCode(0));
        errorMessage = guard.GetErrorText();
    }
    taskhandlers::SetErrorCodeAnswer(response, errorCode, errorMessage, status);
    return true;
}
