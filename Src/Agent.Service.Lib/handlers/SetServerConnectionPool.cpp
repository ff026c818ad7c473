#include "Agent.Service.Lib/handlers/SetServerConnectionPool.h"

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/connections/ConnectionController.h"
#include "Agent.Service.Lib/handlers/ConfigTemplateFile.h"
#include "Agent.Service.Lib/handlers/ConnectionInfoJson.h"
#include "Agent.Service.Lib/handlers/HandlerSupport.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "Agent.Service.Lib/state/TaskExecuterConfigProtection.h"
#include "AsyncRpcCommon/config/ConfigUtility.h"
#include "AsyncRpcCommon/config/ProcessConfig.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"
#include "core/text/rjson.h"

namespace amc = AgentMessageConstants;
using ProvisionClientLib::ConnectionsList_t;
using ywAsyncRpcCommon::AgentMessage_t;

utf_string SetServerConnectionPool::GetMessageType() {
    return amc::kTypeSetServerConnectionPool;
}

ConnectionsList_t SetServerConnectionPool::ParseMessage(const AgentMessage_t& request) {
    const zv::rjson json = zv::rjson::parse(request.GetMessageData());
    // The list sorts itself by priority and drops duplicates.
    return ConnectionsList_t(
        taskhandlers::MemberOf(json, "configTargets").to_vector(&ConnectionInfoFromJson));
}

ConnectionsList_t SetServerConnectionPool::MergedTargets(ConnectionsList_t pool,
                                                         ConnectionController_t& controller) {
    pool.MergeTargets(controller.GetConnectionTargets());
    return pool;
}

ywAsyncRpcCommon::CMapXml SetServerConnectionPool::TargetsTemplate(
    const ConnectionsList_t& targets) {
    ywAsyncRpcCommon::CMapXml document("configuration");
    ywAsyncRpcCommon::ConfigUtility::SetupConfigRoot(document, "");
    targets.SetupConfigTargets(document);
    return document;
}

std::uint32_t SetServerConnectionPool::ApplyTargets(const ConnectionsList_t& targets,
                                                    utf_string& errorText) {
    const ywAsyncRpcCommon::CMapXml document = TargetsTemplate(targets);
    ConfigTemplateFile file;
    se_exception_initializer writeGuard;
    try {
        file.Write(document);
    }
    YW_GUARD_CATCH(writeGuard)
    if (writeGuard.size() != 0) {
        errorText = "Failed to create config template [" + file.GetFileName() + "]";
        return kConfigError;
    }
    // The agent's protection replaces the whole "target" section, so the
    // configuration ends up with exactly this list.
    const ywAsyncRpcCommon::PolicyReturn_t result = TaskExecuter::instance()->ProcessPolicy(
        file.GetFileName(), TaskExecuterConfigProtection::ConfigProtection_t());
    if (!result.error.empty()) {
        errorText = "Failed to process config file, " +
                    ywAsyncRpcCommon::ProcessConfigBase::PolicyReturnToString(result);
        return kConfigError;
    }
    return 0;
}

bool SetServerConnectionPool::GetResponseMessage(const AgentMessage_t& request,
                                                 AgentMessage_t& response,
                                                 ywCore::event_handle_t /*shutdownEvent*/) {
    YW_LOG_VERBOSE << "message: " << request.ToString(false);
    ywAsyncRpcCommon::AgentMessagingSupport::GetResponseMessage(request, response, true);
    utf_string text;
    std::uint32_t errorCode = 0;

    se_exception_initializer guard;
    try {
        const ConnectionsList_t merged = MergedTargets(
            ParseMessage(request), TaskExecuter::instance()->GetConnectionController());
        errorCode = ApplyTargets(merged, text);
        if (errorCode == 0) YW_LOG_VERBOSE << "applied new targets.";
    }
    YW_GUARD_CATCH(guard)

    taskhandlers::TakeGuardFailure(guard, errorCode, text, ";");
    taskhandlers::SetErrorCodeAnswer(
        response, errorCode, text,
        errorCode != 0 ? amc::kStatusErrorProcessingRequest : amc::kStatusValidResponse);
    return true;
}
