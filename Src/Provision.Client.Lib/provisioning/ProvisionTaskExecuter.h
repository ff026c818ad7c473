#pragma once
// The process-wide hub of provisioning: the settings of a provisioning run,
// the websocket client loop to the provisioning hub, the task manager its
// tasks travel through, the request works that ask the server to provision
// this agent, and the outcome that those tasks record and the caller waits
// for. The parts of the attempt see it through IProvisionAttempt. The
// process's OpenSSL provider and TLS settings are TlsProvider's; the
// executer still hands them out for older callers.
//
// Construction starts no thread, so that the executer can be set up before
// a daemon forks: the scheduler's threads start with Start,
// and the task manager with the provisioning queue processor (whose thread
// starts when it is made) is made by Start or by the first GetTaskManager.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "AsyncRpcCommon/config/ProxyInfo.h"
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "Provision.Client.Lib/base/AgentDistro.h"
#include "Provision.Client.Lib/provisioning/ConnectionInfoProvider.h"
#include "Provision.Client.Lib/provisioning/IProvisionAttempt.h"
#include "Provision.Client.Lib/provisioning/ProvisionAgent.h"
#include "Provision.Client.Lib/provisioning/ProvisioningTrust.h"
#include "Provision.Client.Lib/tls/OpenSSLSettings.h"
#include "Provision.Client.Lib/websocket/DeferredErrorClients.h"
#include "core/base/singleton.h"
#include "core/base/types.h"
#include "core/errors/ExceptionGuard.h"
#include "core/security/credential.h"
#include "core/security/ossl.h"
#include "core/security/securestring.h"
#include "core/threading/AtomicCounter.h"
#include "core/threading/CommandScheduler.h"
#include "core/threading/ResetEvents.h"

namespace ProvisionClientLib {

class ProvisionClientWork;
class ProvisionTaskManager;

class ProvisionTaskExecuter : public ywCore::singleton<ProvisionTaskExecuter>,
                              public IProvisionAttempt {
public:
    // Provision states besides the task's own code.
    static constexpr DWORD kStateRunning = 6;
    static constexpr DWORD kStateNoClient = 258;
    // The least time a pass of CreateRequestProvisionWork waits for clients.
    static constexpr DWORD kMinConnectWaitMs = 500;

    ~ProvisionTaskExecuter() override;

    ProvisionTaskExecuter(const ProvisionTaskExecuter&) = delete;
    ProvisionTaskExecuter& operator=(const ProvisionTaskExecuter&) = delete;

    // ---- lifecycle and client loop

    // Once: initialises the OpenSSL provider, sets the HTTP-server mode and
    // port, starts the task manager (queue processor and scheduler) and the
    // clean-up of expired failed clients. Later calls only log.
    void Start(bool httpServer, long httpServerPort);
    // Empties the provision files and stops the task manager; the client
    // loop is the caller's to stop first. Always 0.
    DWORD Stop(DWORD timeoutMs);
    bool IsStarted() const { return m_started.load(); }
    // The previous flag and port.
    std::pair<bool, long> SetHttpServer(bool httpServer, long httpServerPort);

    // Sets the device ID and a new client ID (a new UUID with ".YWPROV"),
    // stops the previous loop without disposing its client and, outside
    // HTTP-server mode, submits a new loop. clientId is only logged.
    void CreateAsyncClient(const utf_string& deviceId, const utf_string& clientId);
    // Asks the current loop to stop; the loop stays referenced.
    void StopAsyncClient();
    // Drops the reference to the current loop.
    void ClearAsyncClient();

    // ---- provisioning attempt

    // A new attempt: both events reset, state 6, code 0, no results, files
    // or error text.
    void ResetProvision();
    // Waits up to connectWaitMs (in at most waitLoops passes) for connected
    // clients and submits one request work per client (HTTP-server mode:
    // for the first ".YWPROV" client). False, with state 258 and the
    // complete event set, when none connected. wakeupEvent is only logged.
    bool CreateRequestProvisionWork(std::size_t waitLoops, DWORD connectWaitMs,
                                    ywCore::event_handle_t wakeupEvent);
    // 0 attempt complete, 1 RPC failure, 2 scheduler shut down, 3 cancelled,
    // 258 time-out, 0xFFFFFFFF wait failure.
    DWORD Wait(DWORD timeoutMs, ywCore::event_handle_t cancelEvent);
    // 0 once no request work exists any more, 1 scheduler shut down, 2
    // cancelled, 258 time-out. Waits its whole time-out when no work was
    // ever submitted.
    DWORD WaitProvisionWork(DWORD timeoutMs, ywCore::event_handle_t cancelEvent);
    // Records the outcome and sets the complete event. Once an attempt has
    // recorded success (state 0), later signals of the same attempt are
    // ignored with a warning until ResetProvision: a failing request work
    // of another client must not overwrite a provisioning that succeeded.
    void SignalProvisionEvent(DWORD state, const ywAsyncRpcCommon::param_map_t& results,
                              const ProvisionFiles_t& files) override;
    // Records an RPC failure (code and text) and sets the error event; the
    // state stays. After a recorded success it is ignored with a warning, like
    // a late signal.
    void OnRpcException(const utf_char* context, HRESULT code,
                        se_exception_initializer* guard) override;
    DWORD GetProvisionState() const { return m_provisionState.load(); }
    HRESULT GetProvisionCode() const { return m_provisionCode.load(); }
    // Copies the results; their number.
    std::size_t GetProvisionResults(ywAsyncRpcCommon::param_map_t& results);
    // The files of the last recorded outcome.
    ProvisionFiles_t GetProvisionFiles();
    // The text of the last RPC failure.
    utf_string GetErrorText();

    // ---- settings

    void SetConfigName(const utf_string& name);
    utf_string GetConfigName() override;
    void SetProvisionId(const utf_string& id);
    utf_string ProvisionId() override;
    void SetSharedSecret(const ywCore::securestring& secret);
    ywCore::securestring GetSharedSecret() override;
    void SetProxyInfo(const ywAsyncRpcCommon::ProxyInfo_t& proxy);
    ywAsyncRpcCommon::ProxyInfo_t GetProxyInfo() override;
    // The pointer is shared, the credential is not copied.
    void SetCredential(const std::shared_ptr<ywCore::credential>& credential);
    void SetCredentials(const std::shared_ptr<ywCore::credential>& credential) {
        SetCredential(credential);
    }
    std::shared_ptr<ywCore::credential> GetCredential() override;
    // TlsProvider's settings.
    void SetOpenSSLSettings(const OpenSSLSettings& settings);
    OpenSSLSettings GetOpenSSLSettings();
    // AgentDistro's information, which lasts as long as the executer.
    void SetAgentDistroInfo(const ywAsyncRpcCommon::param_map_t& info);
    ywAsyncRpcCommon::param_map_t GetAgentDistroInfo() override;
    // "pkg_distro" of the distribution info, else the default (usually
    // kDefaultAgentDistro).
    utf_string GetAgentDistro(const utf_string& defaultDistro);
    utf_string GetDeviceID() override;
    utf_string GetClientId();
    // The previous priority. Below 1 no websocket client is made.
    long SetWebSocketsPriority(long priority) { return m_webSocketsPriority.exchange(priority); }
    long GetWebSocketsPriority() const override { return m_webSocketsPriority.load(); }
    // The client ID, the proxy and the client-certificate flag of now.
    ProvisionClientSettings GetClientSettings() override;

    // Whether provisioning websocket clients present the agent's
    // certificate; CreateAsyncClient sets it from the certificate cache.
    // The setter returns the previous value.
    bool GetUseClientCertificate() const { return m_useClientCertificate.load(); }
    bool SetUseClientCertificate(bool use) { return m_useClientCertificate.exchange(use); }
    // Set by SetHttpServer and Start.
    bool IsHttpServerMode() const override { return m_httpServerMode.load(); }
    long GetHttpServerPort() const override { return m_httpServerPort.load(); }
    // Whether the agent asks to be provisioned as an active agent.
    bool IsActive() const override { return m_isActive.load(); }
    void SetActive(bool active) { m_isActive.store(active); }
    // Whether the server is asked for a new agent certificate.
    bool IsRecreateCertificate() const override { return m_recreateCertificate.load(); }
    void SetRecreateCertificate(bool recreate) { m_recreateCertificate.store(recreate); }

    // Fixed for the life of the process.
    double GetClientDisposeDelay() override;
    double GetNewClientDisposeDelay() override;
    DWORD GetClientPoll_ms() override;
    // The reconnect time-out with a random spread, new on every call.
    DWORD GetReconnectTimeout_ms() override;
    long GetBandwidth();
    long GetReceiveBandwidth();
    DWORD ResolveTimeout_ms(DWORD timeoutMs) const { return timeoutMs; }
    DWORD GetDefaultProvisionWait_ms() const { return ResolveTimeout_ms(60000); }

    // ---- owned objects

    // TlsProvider's provider.
    zv::crypt::ossl::Provider& GetProvider();
    SimpleConnectionInfoProvider& GetTargetProvider() override { return m_targetProvider; }
    // Made on first use, with the provisioning queue processor it runs over.
    ProvisionTaskManager& GetTaskManager();
    DeferredErrorClients& GetDeferredErrorClients() override { return m_deferredErrorClients; }
    ywCore::CommandSchedulerDyn& GetScheduler() { return m_scheduler; }
    // The running request works.
    std::int64_t GetProvisionWorkCount() const { return m_provisionWorkCounter->get(); }
    // This executer as the attempt the request works and the provisioning
    // task handlers report to; expires when the executer is destroyed.
    ProvisionAttempt_wptr_t GetAttempt() const { return m_attempt; }

    // True while the current provisioning connection was admitted only
    // because unverified servers are allowed.
    bool IsConnectionUnverified() const override { return m_connectionUnverified.load(); }
    void SetConnectionUnverified(bool unverified) override {
        m_connectionUnverified.store(unverified);
    }

    // ---- first-contact trust in the provisioning server

    void SetProvisioningTrust(const ProvisioningTrust_t& trust) { m_trust.SetTrust(trust); }
    ProvisioningTrust_t GetProvisioningTrust() const { return m_trust.GetTrust(); }
    // SHA-256 fingerprints an operator accepted; kept in memory only.
    void TrustFingerprint(const utf_string& fingerprint) { m_trust.TrustFingerprint(fingerprint); }
    bool IsFingerprintTrusted(const utf_string& fingerprint) const {
        return m_trust.IsFingerprintTrusted(fingerprint);
    }
    // Why the last provisioning server was refused; cleared by Start.
    utf_string GetTrustRefusal() const { return m_trust.GetRefusal(); }
    void SetConnectionFailure(const utf_string& reason) override {
        std::lock_guard<std::mutex> lock(m_failureLock);
        m_connectionFailure = reason;
    }
    // Why the last connection to the hub failed; cleared by Start and by a
    // connection that opened.
    utf_string GetConnectionFailure() const {
        std::lock_guard<std::mutex> lock(m_failureLock);
        return m_connectionFailure;
    }
    // What each provisioning connection's verdict reads and records.
    ProvisioningTrustState& GetTrustState() override { return m_trust; }

protected:
    ProvisionTaskExecuter();
    friend class ywCore::singleton<ProvisionTaskExecuter>;

private:
    // The task manager when it was made, else null.
    ProvisionTaskManager* ExistingTaskManager();
    // Submits one request work for the device, counted by the work counter.
    void SubmitRequestProvisionWork(const utf_string& deviceId, DWORD timeoutMs);
    // Waits on the handles plus the pool's shutdown event and the cancel
    // event when given.
    DWORD WaitAny(std::vector<ywCore::event_handle_t> handles, DWORD timeoutMs,
                  const ywCore::event_handle_t& cancelEvent);

    ywCore::CommandSchedulerDyn m_scheduler;
    std::mutex m_taskManagerLock;
    std::unique_ptr<ProvisionTaskManager> m_taskManager;
    DeferredErrorClients m_deferredErrorClients;

    ywCore::manualresetevent m_provisionErrorEvent;
    ywCore::manualresetevent m_provisionCompleteEvent;
    std::recursive_mutex m_provisionLock;
    std::atomic<DWORD> m_provisionState{kStateRunning};
    ywAsyncRpcCommon::param_map_t m_provisionResults;
    ProvisionFiles_t m_provisionFiles;
    utf_string m_errorText;
    std::atomic<HRESULT> m_provisionCode{0};

    std::recursive_mutex m_startStopLock;
    std::atomic<bool> m_started{false};

    std::recursive_mutex m_settingsLock;
    std::shared_ptr<ProvisionClientWork> m_clientWork;
    SimpleConnectionInfoProvider m_targetProvider;
    std::shared_ptr<ywCore::credential> m_credential;
    const DWORD m_reconnectTimeoutMs = 5000;
    const DWORD m_clientPollMs = 60000;
    const long m_receiveBandwidth = 0;
    const long m_sendBandwidth = 0;
    utf_string m_deviceId;
    utf_string m_clientId;
    utf_string m_configName;
    utf_string m_provisionId;
    ywCore::securestring m_sharedSecret;
    ywAsyncRpcCommon::ProxyInfo_t m_proxy;
    const double m_clientDisposeDelay = 120.0;
    const double m_newClientDisposeDelay = 35.0;
    std::atomic<long> m_webSocketsPriority{100};
    std::shared_ptr<ywCore::AtomicCounter_t> m_provisionWorkCounter;
    std::atomic<bool> m_connectionUnverified{false};
    mutable std::mutex m_failureLock;
    utf_string m_connectionFailure;
    ProvisioningTrustState m_trust;
    std::atomic<bool> m_useClientCertificate{true};
    std::atomic<bool> m_httpServerMode{false};
    std::atomic<bool> m_isActive{false};
    std::atomic<bool> m_recreateCertificate{false};
    std::atomic<long> m_httpServerPort{17790};
    // Owns nothing: it only tells the parts holding a weak pointer whether
    // this executer still takes reports.
    std::shared_ptr<IProvisionAttempt> m_attempt;
};

}  // namespace ProvisionClientLib
