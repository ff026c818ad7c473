// The agent's identity: its device ID, provision ID and the suffixes that
// mark the server's devices; and where the secure-string certificate lies.
#include <mutex>

#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "AsyncRpcCommon/config/ConfigUtility.h"
#include "AsyncRpcCommon/message/DeviceId.h"
#include "certmgmt/CertificateAgentConfig.h"
#include "core/errors/ErrorText.h"
#include "core/logging/logsite.h"
#include "core/text/lessiPred.h"

namespace {

// Serialises the first readers: the test for an empty device ID and the
// storing of a generated one happen together, so all agree on one ID.
std::recursive_mutex& IdentityLock() {
    static std::recursive_mutex lock;
    return lock;
}

}  // namespace

void TaskExecuter::SetDeviceID(utf_string deviceId) {
    std::lock_guard<std::recursive_mutex> lock(IdentityLock());
    ywCertMgmt::CertificateAgentConfig::instance()->SetDeviceID(deviceId);
    YW_LOG_INFO << "setting new deviceID [" << deviceId << "]";
}

utf_string TaskExecuter::DeviceID() const {
    utf_string id;
    {
        std::lock_guard<std::recursive_mutex> lock(IdentityLock());
        id = ywCertMgmt::CertificateAgentConfig::instance()->GetDeviceID();
        if (id.empty()) {
            id = zv::uuid::ToText(zv::uuid::Generate());
            SetDeviceID(id);
        }
    }
    YW_LOG_VERBOSE << "returning deviceID [" << id << "]";
    return id;
}

void TaskExecuter::SetDeviceIdOverride(const utf_string& deviceId) {
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    m_deviceIdOverride = deviceId;
}

utf_string TaskExecuter::ProvisionId() const {
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    YW_LOG_INFO << "Provision Id [" << m_provisionId << "]";
    return m_provisionId;
}

bool TaskExecuter::IsAmsSuffix(const utf_string& suffix) const {
    return zv::string::EqualsIgnoringCase(suffix, ywAsyncRpcCommon::kAmsDeviceSuffix);
}

bool TaskExecuter::IsAmsFilesSuffix(const utf_string& suffix) const {
    return zv::string::EqualsIgnoringCase(suffix, ywAsyncRpcCommon::kAmsFilesDeviceSuffix);
}

bool TaskExecuter::IsAnyAmsSuffix(const utf_string& suffix) const {
    return IsAmsSuffix(suffix) || IsAmsFilesSuffix(suffix);
}

bool TaskExecuter::IsAmsSuffixDeviceId(const utf_string& deviceId) const {
    const bool result = IsAnyAmsSuffix(ywAsyncRpcCommon::GetDeviceIDSuffix(deviceId));
    YW_LOG_VERBOSE << "device ID [" << deviceId << "], returns [" << (result ? 1 : 0) << "]";
    return result;
}

ywAsyncRpcCommon::param_map_t TaskExecuter::GetSecureStringProperties() const {
    auto* certificates = ywCertMgmt::CertificateAgentConfig::instance();
    ywAsyncRpcCommon::param_map_t properties;
    // Before a key is set up there is no file to name.
    const utf_string subject = certificates->GetSecureStringCertSubject();
    properties["SecureStringCertPath"] =
        subject.empty() ? utf_string()
                        : ywAsyncRpcCommon::ConfigUtility::SecureStringCertPath(
                              subject, certificates->GetCertStore(), true);
    properties["SecureStringCertPassword"] = utf_string();
    return properties;
}
