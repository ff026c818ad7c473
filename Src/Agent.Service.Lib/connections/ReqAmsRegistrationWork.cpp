#include "Agent.Service.Lib/connections/ReqAmsRegistrationWork.h"

#include <boost/filesystem/path.hpp>
#include <sstream>
#include <utility>

#include "Agent.Service.Lib/connections/IConnectionHost.h"
#include "AsyncRpcCommon/data/DataConversion.h"
#include "AsyncRpcCommon/data/DataCreator.h"
#include "AsyncRpcCommon/tasks/HostProperties.h"
#include "AsyncRpcCommon/tasks/SendTaskData.h"
#include "AsyncRpcCommon/tasks/SendTaskScope.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "AsyncRpcCommon/tasks/TaskRecords.h"
#include "Provision.Client.Lib/install/RegistrationMark.h"
#include "core/errors/ExceptionGuard.h"
#include "core/host/directories.h"
#include "core/logging/ScopeTracer.h"
#include "core/logging/logsite.h"
#include "core/threading/IThreadpool.h"

using ywAsyncRpcCommon::CPropertyMap;
using ywAsyncRpcCommon::SessionResult_t;
using ywAsyncRpcCommon::SessionResults_t;

ReqAmsRegistrationCallback::ReqAmsRegistrationCallback(ywAsyncRpcCommon::TaskManager* taskManager,
                                                       const utf_string& amsDeviceId)
    : SimpleCallbackBase(taskManager, amsDeviceId, kTargetHandler) {}

ReqAmsRegistrationWork::ReqAmsRegistrationWork(ywAsyncRpcCommon::ISendTaskCallback_ptr_t callback)
    : CommonTaskBase(callback), threadwork("ReqAmsRegistrationWork") {
    YW_LOG_INFO << "device ID [" << CallbackDeviceId() << "]";
}

CPropertyMap ReqAmsRegistrationWork::BuildRequest(const CPropertyMap& provisionInfo,
                                                  bool httpServer) {
    CPropertyMap request = provisionInfo;
    // The map's keys compare without regard to case, so these replace an
    // entry of the provisioning information spelt in any case.
    request.Erase("is_active");
    request.Erase("agent_type");
    request.Erase("request_version");
    request.Set("is_active", httpServer ? "0" : "1");
    request.Set("agent_type", "0");
    request.Set("request_version", "1.0");
    return request;
}

ywCore::event_handle_t ReqAmsRegistrationWork::GetShutdownEvent() {
    return GetThreadpoolRef().GetShutdownEvent();
}

void ReqAmsRegistrationWork::execute() {
    se_exception_initializer guard;
    try {
        const ywAsyncRpcCommon::SendTaskScope scope(GetCallback());
        const utf_string& taskId = scope.GetTaskId();
        IConnectionHost& agent = IConnectionHost::Agent();
        const CPropertyMap request =
            BuildRequest(agent.GetAgentProvisionInfo(ywAsyncRpcCommon::kQueryIpAllButLoopback),
                         agent.IsHttpServer());
        ywAsyncRpcCommon::DefaultDataCreator creator;
        const auto data = ywAsyncRpcCommon::PropertyMapToData(creator, request, true, kRequestName,
                                                              CPropertyMap(), false);
        scope.GetTaskManager()->Send(taskId, data, ywAsyncRpcCommon::TaskManager::rtCreate);

        Wait(GetCallback()->GetSentCompletedEvent(), m_deliveryWaitMs, taskId, true);
        Wait(GetCallback()->GetTaskCompletedEvent(), m_completionWaitMs, taskId, true);

        SessionResults_t results;
        const std::size_t count = scope.GetTask()->GetData().GetReceivedResults(results, true);
        YW_LOG_INFO << "DgsTask task completed, received results [" << count << "]";
        bool registered = false;
        for (auto& result : results) registered = ProcessResult(result) || registered;
        // The updater that installed this agent takes this as the sign that
        // it works.
        if (registered) {
            ProvisionClientLib::RecordRegistration(
                boost::filesystem::path(zv::directories::GetProgramPath()).parent_path().string());
        }
    }
    YW_GUARD_CATCH(guard)
    if (guard.GetErrorCode() != 0) {
        std::ostringstream code;
        code << std::hex << guard.GetErrorCode();
        YW_LOG_ERROR << "exception. Error code: 0x" << code.str() << " - " << guard.GetErrorText();
    }
}

bool ReqAmsRegistrationWork::ProcessResult(SessionResult_t& result) {
    const utf_string deviceId = CallbackDeviceId();
    if (result.GetErrorCode() != 0) {
        YW_LOG_WARN << "device ID [" << deviceId << "], Invalid stream, error code ["
                    << result.GetErrorCode() << "]";
        return false;
    }
    const auto entry = result.GetEntry();
    const auto data = entry ? entry->GetData() : nullptr;
    const utf_string name = data ? data->GetName() : utf_string();
    CPropertyMap answer;
    if (!ywAsyncRpcCommon::DataToPropertyMap(data, answer)) {
        YW_LOG_WARN << "device ID [" << deviceId << "], Failed to deserialize as XML file: ["
                    << name << "]";
        return false;
    }
    YW_LOG_INFO << "device ID [" << deviceId << "], received XML file: [" << name << "]";
    if (ywCore::logger::instance()->is_level_enabled(ywCore::logger::verbose)) {
        const auto secret = ywAsyncRpcCommon::SecretPropertyFilter(answer);
        for (const auto& entry : answer) {
            YW_LOG_VERBOSE << "[" << entry.first << "]=["
                           << (secret(entry.first) ? utf_string(ywAsyncRpcCommon::kCensoredText)
                                                   : entry.second)
                           << "]";
        }
    }
    return true;
}

PostRegistrationWork::PostRegistrationWork() : threadwork("PostRegistrationWork") {
    YW_SCOPE_TRACE(ywCore::logger::info);
}

void PostRegistrationWork::execute() {
    YW_SCOPE_TRACE(ywCore::logger::verbose);
    IConnectionHost::Agent().SendProcessFailureCounts();
}
