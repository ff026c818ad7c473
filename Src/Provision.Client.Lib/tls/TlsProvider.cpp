#include "Provision.Client.Lib/tls/TlsProvider.h"

#include "core/logging/logsite.h"

namespace ProvisionClientLib {

void TlsProvider::SetOpenSSLSettings(const OpenSSLSettings& settings) {
    YW_LOG_INFO << "SecureProtocolMethod [" << settings.GetSecureProtocolMethod()
                << "], CipherList [" << settings.GetCipherList() << "]";
    std::lock_guard<std::mutex> lock(m_lock);
    m_openSSLSettings = settings;
}

OpenSSLSettings TlsProvider::GetOpenSSLSettings() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_openSSLSettings;
}

}  // namespace ProvisionClientLib
