#pragma once
// Stand-in, replaced when the provisioning agent and its tasks are built:
// the provisioning task executer keeps what the agent's configuration hands
// it (the TLS provider with its FIPS flag, the OpenSSL settings, the
// packaging map, the websocket priority), and the provisioning queue
// processor records the synchronous calls it gets and answers none. For the
// connection test it also has the client-certificate flag of the
// provisioning websocket clients, a started state, its HTTP-server port and
// device ID, and the list that keeps given-up clients until their dispose
// delay has passed.
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "AsyncRpcCommon/exchange/RpcCallContext.h"
#include "AsyncRpcCommon/processors/ExchangeData.h"
#include "Provision.Client.Lib/DeferredErrorClients.h"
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
    // Below 1: websockets are not used.
    std::int64_t GetWebSocketsPriority() const { return m_webSocketsPriority.load(); }

    // Logs the flag, the port and the started state; the first call marks
    // the executer started, later ones return at once. The stand-in has no
    // task manager, queue processor or clean-up run to start: given-up
    // clients stay held until the executer stops or goes.
    void Start(bool httpServer, long httpServerPort);
    // Clears the started state and stops the clients still held, so that no
    // client thread outlives the stop.
    DWORD Stop(DWORD /*timeoutMs*/) {
        m_started.exchange(false);
        m_deferredClients.StopAll();
        return 0;
    }
    bool IsStarted() const { return m_started.load(); }

    long GetHttpServerPort() const { return m_httpServerPort.load(); }
    void SetDeviceID(const utf_string& deviceId) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_deviceId = deviceId;
    }
    utf_string GetDeviceID() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_deviceId;
    }

    // Seconds a given-up client is kept before it is disposed of.
    double GetClientDisposeDelay() const { return m_clientDisposeDelay_s.load(); }
    void SetClientDisposeDelay(double seconds) { m_clientDisposeDelay_s.store(seconds); }
    DeferredErrorClients& GetDeferredErrorClients() { return m_deferredClients; }

    // Set: the provisioning websocket clients present the agent's
    // certificate; clear: they present none.
    std::atomic<bool> useClientCertificate{true};

protected:
    ProvisionTaskExecuter() = default;
    friend class ywCore::singleton<ProvisionTaskExecuter>;

private:
    zv::crypt::ossl::Provider m_provider;
    std::mutex m_lock;
    std::map<utf_string, utf_string> m_distroInfo;
    utf_string m_deviceId;
    std::atomic<std::int64_t> m_webSocketsPriority{100};
    std::atomic<bool> m_started{false};
    std::atomic<long> m_httpServerPort{17790};
    std::atomic<double> m_clientDisposeDelay_s{120.0};
    std::recursive_mutex m_startLock;
    DeferredErrorClients m_deferredClients{30000};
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
