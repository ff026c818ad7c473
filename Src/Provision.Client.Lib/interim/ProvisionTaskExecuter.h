#pragma once
// Stand-in, replaced when the provisioning agent and its tasks are built:
// the provisioning task executer keeps what the agent's configuration hands
// it (the TLS provider with its FIPS flag, the OpenSSL settings, the
// packaging map, the websocket priority), and the provisioning queue
// processor refuses synchronous calls.
#include <atomic>
#include <map>
#include <mutex>

#include "Provision.Client.Lib/OpenSSLSettings.h"
#include "core/base/singleton.h"
#include "core/base/types.h"
#include "core/security/ossl.h"

namespace ProvisionClientLib {

class ProvisionTaskExecuter : public ywCore::singleton<ProvisionTaskExecuter> {
public:
    zv::crypt::ossl::Provider& GetProvider() { return m_provider; }

    void SetOpenSSLSettings(const OpenSSLSettings& settings) {
        OpenSSLSettingsHolder::Set(settings);
    }
    // A copy of the process-wide settings that the TLS builders apply.
    OpenSSLSettings GetOpenSSLSettings() const { return OpenSSLSettingsHolder::Get(); }
    void SetAgentDistroInfo(const std::map<utf_string, utf_string>& info) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_distroInfo = info;
    }
    std::map<utf_string, utf_string> GetAgentDistroInfo() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_distroInfo;
    }
    std::int64_t SetWebSocketsPriority(std::int64_t priority) {
        return m_webSocketsPriority.exchange(priority);
    }
    // Nothing runs in the stand-in.
    DWORD Stop(DWORD /*timeoutMs*/) { return 0; }

protected:
    ProvisionTaskExecuter() = default;
    friend class ywCore::singleton<ProvisionTaskExecuter>;

private:
    zv::crypt::ossl::Provider m_provider;
    std::mutex m_lock;
    std::map<utf_string, utf_string> m_distroInfo;
    std::atomic<std::int64_t> m_webSocketsPriority{100};
};

class ProvisionQueueProcessor : public ywCore::singleton<ProvisionQueueProcessor> {
public:
    // No provisioning exchange exists yet: every call is refused with 50
    // (not supported).
    DWORD ProcessSyncCall(const utf_string& /*call*/, utf_string& response) {
        response.clear();
        return 50;
    }

protected:
    ProvisionQueueProcessor() = default;
    friend class ywCore::singleton<ProvisionQueueProcessor>;
};

}  // namespace ProvisionClientLib
