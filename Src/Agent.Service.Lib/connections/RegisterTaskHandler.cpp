#include "Agent.Service.Lib/connections/RegisterTaskHandler.h"

#include <boost/filesystem/operations.hpp>
#include <memory>

#include "Agent.Service.Lib/upgrade/AgentUpgradeWork.h"
#include "AsyncRpcCommon/data/DataConversion.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "CertMgtX509/VerifyInstallPackage.h"
#include "core/base/ControlCharacters.h"
#include "core/errors/exceptions.h"
#include "core/host/PathNames.h"
#include "core/logging/logsite.h"
#include "core/text/lessiPred.h"

using ywAsyncRpcCommon::CPropertyMap;
using ywAsyncRpcCommon::IDataExchange_ptr_t;

namespace {

constexpr const char* kResultName = "AgentRegisterResult";

bool IsAllSent(const CPropertyMap& properties) {
    utf_string value;
    if (!properties.Get("AllSent", value)) return false;
    return zv::string::iequal(value, "true") || zv::string::iequal(value, "yes") || value == "1";
}

// The last path component of a name from outside; empty when none is
// usable (".", "..", control characters).
utf_string LastComponent(const utf_string& name) {
    if (ywCore::HasControlCharacter(name)) return utf_string();
    const utf_string last = boost::filesystem::path(name).filename().string();
    return ywCore::IsSinglePathComponent(last, false) ? last : utf_string();
}

}  // namespace

RegisterTaskHandler::RegisterTaskHandler(ywAsyncRpcCommon::TaskManager* taskManager,
                                         const utf_string& deviceId, const utf_string& taskId)
    : RegisterTaskHandler(IRegisterTaskAgent::Agent(), taskManager, deviceId, taskId) {}

RegisterTaskHandler::RegisterTaskHandler(IRegisterTaskAgent& agent,
                                         ywAsyncRpcCommon::TaskManager* taskManager,
                                         const utf_string& deviceId, const utf_string& taskId)
    : TaskHandlerBase(taskManager, deviceId, taskId), m_agent(agent) {}

bool RegisterTaskHandler::OnReceived(ywAsyncRpcCommon::ReceivedTaskData& /*task*/,
                                     const utf_string& deviceId,
                                     const ywAsyncRpcCommon::SessionResult_t& result) {
    YW_LOG_VERBOSE << "deviceID [" << deviceId << "], TaskID [" << m_taskId
                   << "], result: " << result.ToString();
    if (result.GetErrorCode() != 0) {
        SendError(deviceId, "File was corrupted", static_cast<DWORD>(result.GetErrorCode()));
        return true;
    }
    const IDataExchange_ptr_t data = result.GetEntry()->GetData();
    const utf_string name = data->GetName();
    const bool allSent = IsAllSent(data->GetProperties());
    YW_LOG_INFO << "received result [" << name << "], all data flag [" << (allSent ? 1 : 0) << "]";
    const bool install = zv::string::iequal(name, "AgentInstall");
    const bool registration = zv::string::iequal(name, "AgentRegister");
    if (!install && !registration) {
        SendError(deviceId, "Unknown file type [" + name + "]", 6);
        return true;
    }
    // Registration and install files come from the server alone; a plug-in
    // reaches this handler name too.
    if (!IsServerOrigin(deviceId)) {
        const utf_string text =
            "request [" + name + "] is not allowed from device [" + deviceId + "]";
        YW_LOG_ERROR << text;
        SendError(deviceId, text, 13);
        return true;
    }
    if (install) {
        HandleInstall(data, deviceId);
    } else {
        HandleRegister(deviceId, allSent);
    }
    return true;
}

bool RegisterTaskHandler::IsServerOrigin(const utf_string& deviceId) {
    if (m_taskManager == m_agent.GetAsyncTaskManager()) return true;
    return m_taskManager == m_agent.GetSyncTaskManager() && m_agent.IsAmsSuffixDeviceId(deviceId);
}

bool RegisterTaskHandler::IsAuthenticatedChannel(const utf_string& /*deviceId*/) {
    // The hubs' websockets are pinned; the local HTTP server is in
    // server-initiated mode, pinned only with HTTPS.
    if (m_taskManager == m_agent.GetAsyncTaskManager()) return true;
    return m_agent.IsHttpServer() && m_agent.IsHttpsServer();
}

void RegisterTaskHandler::HandleInstall(const IDataExchange_ptr_t& data,
                                        const utf_string& deviceId) {
    utf_string requested;
    if (!data->GetProperties().Get("filename", requested) || requested.empty()) {
        requested = deviceId;
    }
    const utf_string fileName = LastComponent(requested);
    if (fileName.empty()) {
        // Like a failed save: the task manager logs it, nobody is answered.
        throw w32_exception(
            "install file name [" + ywCore::ReplaceControlCharacters(requested) + "] is not usable",
            22);
    }
    const boost::filesystem::path staging = m_agent.GetStagingDirectory();
    boost::system::error_code ec;
    boost::filesystem::create_directories(staging, ec);
    YW_LOG_INFO << "create_directories [" << staging.string() << "] returned code [" << ec.message()
                << "]";
    const utf_string path = (staging / fileName).string();
    YW_LOG_INFO << "saving agent install into file [" << path << "]";
    ywAsyncRpcCommon::IFileHolder_ptr_t file = ywAsyncRpcCommon::GetDataAsFile(data, path);
    file->SetDeleteOnClose(false);

    InstallPackageChecks_t checks;
    data->GetProperties().Get("sha256", checks.sha256);
    data->GetProperties().Get("signature", checks.signature);
    checks.authenticatedChannel = IsAuthenticatedChannel(deviceId);
    checks.signerCertificatePath = m_agent.GetInstallSignerPath();
    const InstallPackageVerdict_t verdict =
        VerifyInstallPackage(path, checks, m_agent.GetProvider());
    if (!verdict.verified) {
        YW_LOG_ERROR << "deviceID [" << deviceId << "], TaskID [" << m_taskId << "], install file ["
                     << fileName << "] could not be verified: " << verdict.reason;
        file->SetDeleteOnClose(true);
        file->Close();
        SendError(deviceId, "install file [" + fileName + "] could not be verified", 13);
        return;
    }
    YW_LOG_INFO << "deviceID [" << deviceId << "], TaskID [" << m_taskId << "], install file ["
                << fileName << "] digital signature was verified.";
    if (!m_agent.IsAutoUpgrade()) {
        YW_LOG_INFO << "deviceID [" << deviceId << "], TaskID [" << m_taskId << "], file ["
                    << fileName << "] - AutoUpgrade was disabled [by agent config file]";
        SendError(deviceId, "AutoUpgrade was disabled", 34);
        return;
    }
    YW_LOG_INFO << "deviceID [" << deviceId << "], TaskID [" << m_taskId
                << "], installing agent from file [" << fileName << "]";
    ywAsyncRpcCommon::ReceivedTask_ptr_t task = m_taskManager->GetReceivedTask(m_taskId);
    if (!task) throw w32_exception("failed to retrieve ReceivedTask [" + m_taskId + "]", 6);
    m_taskManager->SendTaskResultProperties(deviceId, m_taskId, CPropertyMap(), true, kResultName,
                                            CPropertyMap());
    // The work names the file to the discovery plug-in only while it still
    // has the digest of what was verified here.
    m_agent.SubmitWork(std::make_shared<AgentUpgradeWork>(
        AgentUpgradeInstaller_t{file, staging, verdict.sha256}, task, deviceId, m_taskId));
}

void RegisterTaskHandler::HandleRegister(const utf_string& deviceId, bool allSent) {
    CPropertyMap answer = m_agent.GetAgentProvisionInfo();
    answer.Set("is_active", m_agent.IsHttpServer() ? "0" : "1");
    answer.Set("agent_type", "0");
    answer.Set("ResultVersion", "1.0");
    answer.Set("InstallSupport", m_agent.SupportsInstall() ? "1" : "0");
    YW_LOG_VERBOSE << "deviceId [" << m_agent.DeviceID() << "], is_active ["
                   << answer.GetValue("is_active") << "], agent_type ["
                   << answer.GetValue("agent_type") << "], supportInstall ["
                   << answer.GetValue("InstallSupport") << "], ";
    m_taskManager->SendTaskResultProperties(deviceId, m_taskId, answer, allSent, kResultName,
                                            CPropertyMap());
    m_agent.CreatePostRegistrationWork();
}

void RegisterTaskHandler::SendError(const utf_string& deviceId, const utf_string& message,
                                    DWORD code) {
    m_taskManager->SendTaskError(deviceId, m_taskId, kErrorContext, message, code, true,
                                 utf_string());
}
