#include "Provision.Client.Lib/provisioning/ProvisionTaskHandler.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/lexical_cast.hpp>
#include <cstdint>
#include <ios>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "AsyncRpcCommon/config/ProxyInfo.h"
#include "AsyncRpcCommon/data/DataConversion.h"
#include "AsyncRpcCommon/tasks/HostProperties.h"
#include "AsyncRpcCommon/tasks/ReceivedTaskData.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "Provision.Client.Lib/base/ConnectionTargets.h"
#include "core/logging/logsite.h"
#include "core/security/credential.h"
#include "core/security/securestring.h"
#include "core/text/codecs.h"
#include "core/threading/CommandScheduler.h"

namespace ProvisionClientLib {

namespace {

using ywAsyncRpcCommon::CPropertyMap;
using ywAsyncRpcCommon::param_map_t;

constexpr DWORD kAllBitsSet = static_cast<DWORD>(-1);
constexpr const char* kResultName = "ProvisionResult";
constexpr const char* kErrorName = "ProvisionError";
constexpr const char* kCorruptData = "Corrupt data file: Failed to deserialize XML data file";

// Two provisioning tasks never install certificates or write the
// configuration at the same time.
std::recursive_mutex& ProvisioningLock() {
    static std::recursive_mutex lock;
    return lock;
}

// Overwrites the value before the key goes, so that no copy of the secret
// stays behind in freed memory.
void WipeAndErase(param_map_t& map, const utf_string& key) {
    const auto found = map.find(key);
    if (found == map.end()) return;
    ywCore::WipeString(found->second);
    map.erase(found);
}

bool IsPasswordKey(const utf_string& key) {
    return boost::algorithm::icontains(key, "password");
}

}  // namespace

ProvisionTaskHandler::ProvisionTaskHandler(ywAsyncRpcCommon::TaskManager* taskManager,
                                           const utf_string& deviceId, const utf_string& taskId,
                                           ProvisionAttempt_wptr_t attempt)
    : TaskHandlerBase(taskManager, deviceId, taskId),
      m_attempt(std::move(attempt)),
      m_provisionCode(kAllBitsSet) {
    YW_LOG_VERBOSE << "handler was created: deviceID [" << deviceId << "], TaskID [" << taskId
                   << "]";
}

ProvisionTaskHandler::~ProvisionTaskHandler() {
    // A task still open when the executer goes is dropped with the
    // executer's own task manager: there is nobody left to report to.
    const std::shared_ptr<IProvisionAttempt> attempt = m_attempt.lock();
    if (!attempt) {
        YW_LOG_WARN << "TaskID [" << m_taskId << "], no provisioning executer, provision code [0x"
                    << std::hex << m_provisionCode << std::dec << "] not reported";
        return;
    }
    attempt->SignalProvisionEvent(m_provisionCode, m_resultMessages, m_files);
}

std::shared_ptr<IProvisionAttempt> ProvisionTaskHandler::Attempt() const {
    std::shared_ptr<IProvisionAttempt> attempt = m_attempt.lock();
    if (!attempt) throw std::runtime_error("no provisioning executer");
    return attempt;
}

utf_string ProvisionTaskHandler::Prefix(const utf_string& deviceId) const {
    return "deviceID [" + deviceId + "], TaskID [" + m_taskId + "]";
}

void ProvisionTaskHandler::SendError(const utf_string& deviceId, const utf_string& context,
                                     const utf_string& message, DWORD code) {
    m_taskManager->SendTaskError(deviceId, m_taskId, context, message, code, true, kErrorName);
}

bool ProvisionTaskHandler::OnReceived(ywAsyncRpcCommon::ReceivedTaskData& task,
                                      const utf_string& deviceId,
                                      const ywAsyncRpcCommon::SessionResult_t& result) {
    const utf_string context = __PRETTY_FUNCTION__;
    YW_LOG_VERBOSE << Prefix(deviceId) << ", result: " << result.ToString();

    if (result.GetErrorCode() != 0) {
        const utf_string text = result.GetErrorMessage();
        m_resultMessages["message"] = text;
        SendError(deviceId, context, "Result error [" + text + "]",
                  static_cast<DWORD>(result.GetErrorCode()));
        return true;
    }

    const ywAsyncRpcCommon::IDataExchange_ptr_t data = result.GetEntry()->GetData();
    const utf_string name = data->GetName();
    if (zv::string::iequal(name, "certificate") || zv::string::iequal(name, "ca_certificate")) {
        YW_LOG_VERBOSE << Prefix(deviceId) << ", Received file [" << name << "]";
        m_files.push_back(data);
        return true;
    }

    CPropertyMap request;
    if (!ywAsyncRpcCommon::DataToPropertyMap(data, request)) {
        m_resultMessages["message"] = kCorruptData;
        SendError(deviceId, context, kCorruptData, kAllBitsSet);
        return true;
    }

    const utf_string kind = request.GetValue("task");
    YW_LOG_VERBOSE << Prefix(deviceId) << ", Received XML task [" << kind << "]";
    if (kind == "identify") {
        Identify(deviceId);
    } else if (kind == "provision_data") {
        param_map_t requestMap = request.GetMap();
        ProvisionData(task, deviceId, requestMap);
    } else if (kind == "provision_cancel") {
        ProvisionCancel(deviceId, request);
    } else {
        const utf_string message = "Invalid task [" + kind + "]";
        m_resultMessages["message"] = message;
        SendError(deviceId, context, message, kAllBitsSet);
    }
    return true;
}

void ProvisionTaskHandler::Identify(const utf_string& deviceId) {
    const std::shared_ptr<IProvisionAttempt> attempt = Attempt();
    IProvisionAttempt& executer = *attempt;
    CPropertyMap answer;
    ywAsyncRpcCommon::AddProvisionInformation(answer, executer.GetDeviceID(),
                                              ywAsyncRpcCommon::kQueryIpAllButLoopback);
    if (executer.IsRecreateCertificate()) answer.Set("RecreateCert", "1");
    answer.Set("task", "identify");

    if (const std::shared_ptr<ywCore::credential> credential = executer.GetCredential()) {
        // Credentials go only to a server whose certificate was verified: one
        // admitted by allowUnverifiedProvisioningServer may be anybody.
        if (executer.IsConnectionUnverified()) {
            YW_LOG_WARN << "credentials withheld: provisioning server was not verified";
        } else {
            answer.Set("cred_domain", credential->GetDomain());
            answer.Set("cred_username", credential->GetUser());
            answer.Set("cred_password", credential->GetPassword());
            credential->WipeClearTexts();
        }
    }

    ConnectionInfo_t connection;
    executer.GetTargetProvider().TryGetConnectionInfo(connection);
    answer.Set("target_hostname", connection.host);
    answer.Set("target_ipaddress", connection.IPAddress);
    answer.Set("target_port", connection.port);
    answer.Set("provision_id", executer.ProvisionId());
    answer.Set("is_active", executer.IsActive() && !executer.IsHttpServerMode() ? "1" : "0");
    answer.Set("agent_type", "0");
    for (const auto& entry : executer.GetAgentDistroInfo()) answer.Set(entry.first, entry.second);

    YW_LOG_INFO << Prefix(deviceId) << ", sending provision data: "
                << ywAsyncRpcCommon::PrintPropertyMap(answer, "\r\n", " ", &IsPasswordKey, 1000);
    m_taskManager->SendTaskResultProperties(deviceId, m_taskId, answer, false, kResultName,
                                            CPropertyMap());
}

void ProvisionTaskHandler::ProvisionData(ywAsyncRpcCommon::ReceivedTaskData& task,
                                         const utf_string& deviceId, param_map_t& request) {
    const std::shared_ptr<IProvisionAttempt> attempt = Attempt();
    IProvisionAttempt& executer = *attempt;
    const ywCore::securestring sharedSecret = executer.GetSharedSecret();
    request["shared_secret_encrypted"] =
        sharedSecret.size() == 0 ? utf_string() : sharedSecret.ToBase64();

    // The result messages reach whoever waits for the outcome (and its logs):
    // the certificate's password stays out of them.
    m_resultMessages = request;
    WipeAndErase(m_resultMessages, "password");
    WipeAndErase(m_resultMessages, "password_hex");

    const ywAsyncRpcCommon::ProxyInfo_t proxy = executer.GetProxyInfo();
    request["proxy_access_type"] = std::to_string(proxy.GetMode());
    request["proxy_uri"] = proxy.GetUri();
    if (const std::shared_ptr<ywCore::credential>& credential = proxy.GetCredential()) {
        request["proxy_username"] = credential->GetUser();
        request["proxy_password_encrypted"] = credential->GetEncryptedPassword();
        credential->WipeClearTexts();
    }

    CProvisionAgent agent(0, request, m_files, false, executer.GetHttpServerPort());
    {
        std::lock_guard<std::recursive_mutex> lock(ProvisioningLock());
        ywCore::ICommandScheduler* scheduler = m_taskManager->GetCommandScheduler();
        const bool alive = scheduler != nullptr && scheduler->GetThreadpool().IsStarted();
        const bool canceled = task.IsCanceled();
        // Until the final result is known the task counts as failed: an
        // exception from the installation or the configuration writing must
        // not leave a code that reads as success.
        m_provisionCode = kAllBitsSet;
        if (!alive || canceled) {
            YW_LOG_WARN << "provisioning task was aborted, canceled flag [" << (canceled ? 1 : 0)
                        << "], alive flag [" << (alive ? 1 : 0) << "]";
        } else {
            DWORD code = agent.Provision();
            if (code == 0) code = agent.WriteConfig(executer.GetConfigName());
            m_provisionCode = code;
        }
    }
    YW_LOG_INFO << "provision code [0x" << std::hex << m_provisionCode << std::dec << "]";

    CPropertyMap answer;
    answer.Set("provision_code", std::to_string(m_provisionCode));
    if (m_provisionCode != 0) {
        answer.Set("task", "provision_cancel");
    } else {
        answer.Set("task", "provision_complete");
        const ywCertMgmt::certificateinfo* certificate = agent.GetInstalledAgentCertificate();
        answer.Set("agent_cert_hex", certificate ? ywCore::BytesToHexString(
                                                       certificate->publicKey.data(),
                                                       certificate->publicKey.size(), true, false)
                                                 : utf_string());
        answer.Set("agent_cert_subject", agent.GetCertSubject());
    }
    m_taskManager->SendTaskResultProperties(deviceId, m_taskId, answer, true, kResultName,
                                            CPropertyMap());
}

void ProvisionTaskHandler::ProvisionCancel(const utf_string& deviceId,
                                           const CPropertyMap& request) {
    const utf_string code = request.GetValue("code");
    // A code that is no decimal number leaves here: the task manager answers
    // the task with the conversion error.
    m_provisionCode =
        code.empty() ? kAllBitsSet : static_cast<DWORD>(boost::lexical_cast<std::int64_t>(code));
    m_resultMessages = request.GetMap();
    m_taskManager->SendTaskResultProperties(deviceId, m_taskId,
                                            CPropertyMap{{"task", "provision_cancel"}}, true,
                                            kResultName, CPropertyMap());
}

ywAsyncRpcCommon::IReceivedTaskCallback_ptr_t MakeProvisionTaskHandler(
    ywAsyncRpcCommon::TaskManager* taskManager, const utf_string& deviceId,
    const utf_string& taskId, ProvisionAttempt_wptr_t attempt) {
    return std::make_shared<ProvisionTaskHandler>(taskManager, deviceId, taskId,
                                                  std::move(attempt));
}

}  // namespace ProvisionClientLib
