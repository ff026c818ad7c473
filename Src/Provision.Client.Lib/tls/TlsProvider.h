#pragma once
// The process's OpenSSL provider and the TLS settings every TLS context of
// the agent is built from, in one process-wide holder that the transport
// reads without knowing who provisions the agent. Construction starts no
// thread and loads nothing: the provider is set up by its initialize.
#include <mutex>

#include "Provision.Client.Lib/tls/OpenSSLSettings.h"
#include "core/base/singleton.h"
#include "core/security/ossl.h"

namespace ProvisionClientLib {

class TlsProvider : public ywCore::singleton<TlsProvider> {
public:
    TlsProvider(const TlsProvider&) = delete;
    TlsProvider& operator=(const TlsProvider&) = delete;

    zv::crypt::ossl::Provider& GetProvider() { return m_provider; }
    void SetOpenSSLSettings(const OpenSSLSettings& settings);
    OpenSSLSettings GetOpenSSLSettings();

    // Drops the holder, so that the next use starts from the defaults. For
    // tests only.
    static void ResetForTests() { destroy(); }

protected:
    TlsProvider() = default;
    friend class ywCore::singleton<TlsProvider>;

private:
    std::mutex m_lock;
    OpenSSLSettings m_openSSLSettings;
    zv::crypt::ossl::Provider m_provider;
};

}  // namespace ProvisionClientLib
