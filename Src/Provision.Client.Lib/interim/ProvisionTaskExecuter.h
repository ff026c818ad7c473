#pragma once
// Stand-in, replaced when the provisioning agent and its tasks are built:
// the provisioning task executer keeps what the agent's configuration hands
// it (the TLS provider with its FIPS flag, the OpenSSL settings, the
// packaging map, the websocket priority) and its started flag, and the
// provisioning queue processor records the synchronous calls it gets and
// answers none.
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "AsyncRpcCommon/exchange/RpcCallContext.h"
#include "AsyncRpcCommon/processors/ExchangeData.h"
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
    // Marks the executer started (nothing else runs in the stand-in); a
    // second start does nothing.
    void Start(bool /*httpServer*/, long /*httpServerPort*/) { m_started.store(true); }
    // Clears the started flag.
    DWORD Stop(DWORD /*timeoutMs*/) {
        m_started.exchange(false);
        return 0;
    }
    // Set while a provisioning runs in this process.
    bool IsStarted() const { return m_started.load(); }

protected:
    ProvisionTaskExecuter() = default;
    friend class ywCore::singleton<ProvisionTaskExecuter>;

private:
    zv::crypt::ossl::Provider m_provider;
    std::mutex m_lock;
    std::map<utf_string, utf_string> m_distroInfo;
    std::atomic<std::int64_t> m_webSocketsPriority{100};
    std::atomic<bool> m_started{false};
};

class ProvisionQueueProcessor : public ywCore::singleton<ProvisionQueueProcessor> {
public:
    // No provisioning exchange exists yet: the caller's device ID is
    // recorded and the call gets no answer.
    void ProcessSyncCall(ywAsyncRpcCommon::ServerManifestExchangeData_t& data,
                         const ywAsyncRpcCommon::RpcCallContext_ptr_t& /*context*/) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_calls.push_back(data.GetDeviceId());
    }
    // The device IDs of the calls so far, in order.
    std::vector<utf_string> Calls() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_calls;
    }
    void ClearCalls() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_calls.clear();
    }

protected:
    ProvisionQueueProcessor() = default;
    friend class ywCore::singleton<ProvisionQueueProcessor>;

private:
    std::mutex m_lock;
    std::vector<utf_string> m_calls;
};

}  // namespace ProvisionClientLib
