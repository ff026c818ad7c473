#pragma once
// What a provisioning run asks of the provisioning executer: its settings,
// its client loop, the request works of an attempt, the waits on its events
// and the outcome they record. The run goes through this face so that the
// run's own decisions (steps, repeats, dialog passes, messages) can be shown
// over a scripted executer; the process-wide executer stands behind it
// everywhere else.
#include <cstddef>
#include <memory>

#include "AsyncRpcCommon/config/ProxyInfo.h"
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "Provision.Client.Lib/base/ConnectionTargets.h"
#include "Provision.Client.Lib/provisioning/ProvisioningTrust.h"
#include "core/base/types.h"
#include "core/security/credential.h"
#include "core/security/securestring.h"
#include "core/threading/ResetEvents.h"

namespace ProvisionClientLib {

class IProvisionRunExecuter {
public:
    virtual ~IProvisionRunExecuter() = default;

    virtual void Start(bool httpServer, long httpServerPort) = 0;
    virtual DWORD Stop(DWORD timeoutMs) = 0;
    virtual DWORD GetDefaultProvisionWait_ms() const = 0;

    virtual void SetConfigName(const utf_string& name) = 0;
    virtual void SetProvisionId(const utf_string& id) = 0;
    virtual void SetActive(bool active) = 0;
    virtual void SetSharedSecret(const ywCore::securestring& secret) = 0;
    virtual void SetRecreateCertificate(bool recreate) = 0;
    virtual void SetCredentials(const std::shared_ptr<ywCore::credential>& credential) = 0;
    virtual void SetTargets(const ConnectionInfo_t& target) = 0;
    virtual void SetProxyInfo(const ywAsyncRpcCommon::ProxyInfo_t& proxy) = 0;
    virtual void SetWebSocketsPriority(long priority) = 0;

    // First-contact trust in the provisioning server.
    virtual void SetProvisioningTrust(const ProvisioningTrust_t& trust) = 0;
    virtual void TrustFingerprint(const utf_string& fingerprint) = 0;
    // Why a provisioning server was refused since the last Start; empty
    // when none was.
    virtual utf_string GetTrustRefusal() const = 0;
    // Why the last connection to the hub failed since the last Start; empty
    // when none did or one opened after it.
    virtual utf_string GetConnectionFailure() const = 0;

    virtual void CreateAsyncClient(const utf_string& deviceId, const utf_string& clientId) = 0;
    virtual void StopAsyncClient() = 0;
    virtual void ResetProvision() = 0;
    // Cancels every task of the executer's task manager.
    virtual void CancelTasks() = 0;
    virtual bool CreateRequestProvisionWork(std::size_t waitLoops, DWORD connectWaitMs,
                                            ywCore::event_handle_t wakeUp) = 0;
    virtual DWORD Wait(DWORD timeoutMs, ywCore::event_handle_t wakeUp) = 0;
    virtual DWORD WaitProvisionWork(DWORD timeoutMs, ywCore::event_handle_t wakeUp) = 0;
    virtual DWORD GetProvisionState() const = 0;
    // The error of the last failed server call; 0 after a reset.
    virtual HRESULT GetProvisionCode() const = 0;
    virtual ywAsyncRpcCommon::param_map_t GetProvisionResults() = 0;
    // Records an outcome without files.
    virtual void SignalProvisionEvent(DWORD state,
                                      const ywAsyncRpcCommon::param_map_t& results) = 0;
};

// The process-wide provisioning executer behind the run's face.
class ProvisionTaskRunExecuter : public IProvisionRunExecuter {
public:
    static ProvisionTaskRunExecuter& Instance();

    void Start(bool httpServer, long httpServerPort) override;
    DWORD Stop(DWORD timeoutMs) override;
    DWORD GetDefaultProvisionWait_ms() const override;
    void SetConfigName(const utf_string& name) override;
    void SetProvisionId(const utf_string& id) override;
    void SetActive(bool active) override;
    void SetSharedSecret(const ywCore::securestring& secret) override;
    void SetRecreateCertificate(bool recreate) override;
    void SetCredentials(const std::shared_ptr<ywCore::credential>& credential) override;
    void SetTargets(const ConnectionInfo_t& target) override;
    void SetProxyInfo(const ywAsyncRpcCommon::ProxyInfo_t& proxy) override;
    void SetWebSocketsPriority(long priority) override;
    void SetProvisioningTrust(const ProvisioningTrust_t& trust) override;
    void TrustFingerprint(const utf_string& fingerprint) override;
    utf_string GetTrustRefusal() const override;
    utf_string GetConnectionFailure() const override;
    void CreateAsyncClient(const utf_string& deviceId, const utf_string& clientId) override;
    void StopAsyncClient() override;
    void ResetProvision() override;
    void CancelTasks() override;
    bool CreateRequestProvisionWork(std::size_t waitLoops, DWORD connectWaitMs,
                                    ywCore::event_handle_t wakeUp) override;
    DWORD Wait(DWORD timeoutMs, ywCore::event_handle_t wakeUp) override;
    DWORD WaitProvisionWork(DWORD timeoutMs, ywCore::event_handle_t wakeUp) override;
    DWORD GetProvisionState() const override;
    HRESULT GetProvisionCode() const override;
    ywAsyncRpcCommon::param_map_t GetProvisionResults() override;
    void SignalProvisionEvent(DWORD state, const ywAsyncRpcCommon::param_map_t& results) override;
};

}  // namespace ProvisionClientLib
