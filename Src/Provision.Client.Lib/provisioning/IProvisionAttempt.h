#pragma once
// The provisioning attempt as the parts that carry it see it: the client
// loop to the provisioning hub, its websocket clients, the agent's request
// works and the handler of the server's provisioning tasks report the
// outcome here and read the settings of the attempt here, so that none of
// them needs the object that runs the attempt (the provisioning executer,
// which implements this).
#include <memory>

#include "AsyncRpcCommon/config/ProxyInfo.h"
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "Provision.Client.Lib/provisioning/ConnectionInfoProvider.h"
#include "Provision.Client.Lib/provisioning/ProvisionAgent.h"
#include "Provision.Client.Lib/provisioning/ProvisioningTrust.h"
#include "Provision.Client.Lib/websocket/DeferredErrorClients.h"
#include "core/base/types.h"
#include "core/errors/ExceptionGuard.h"
#include "core/security/credential.h"
#include "core/security/securestring.h"

namespace ProvisionClientLib {

// What a provisioning websocket client is made with.
struct ProvisionClientSettings {
    // The ID the client registers with at the hub.
    utf_string clientId;
    ywAsyncRpcCommon::ProxyInfo_t proxy;
    // Whether the client presents the agent's certificate.
    bool useClientCertificate = true;
};

class IProvisionAttempt {
public:
    virtual ~IProvisionAttempt() = default;

    // ---- outcome

    // Records the outcome of the attempt (state, result messages, files).
    virtual void SignalProvisionEvent(DWORD state, const ywAsyncRpcCommon::param_map_t& results,
                                      const ProvisionFiles_t& files) = 0;
    // Records a failed server call of the attempt.
    virtual void OnRpcException(const utf_char* context, HRESULT code,
                                se_exception_initializer* guard) = 0;

    // ---- the client loop to the provisioning hub

    virtual DWORD GetClientPoll_ms() = 0;
    // New on every call.
    virtual DWORD GetReconnectTimeout_ms() = 0;
    // Below 1 no websocket client is made.
    virtual long GetWebSocketsPriority() const = 0;
    virtual SimpleConnectionInfoProvider& GetTargetProvider() = 0;
    // Where failed and new clients wait out their dispose delays.
    virtual DeferredErrorClients& GetDeferredErrorClients() = 0;
    virtual double GetClientDisposeDelay() = 0;
    virtual double GetNewClientDisposeDelay() = 0;
    // The settings a websocket client made now gets.
    virtual ProvisionClientSettings GetClientSettings() = 0;

    // ---- first-contact trust in the provisioning server

    // What each connection's verdict reads and records.
    virtual ProvisioningTrustState& GetTrustState() = 0;
    // True while the current connection was admitted only because
    // unverified servers are allowed.
    virtual void SetConnectionUnverified(bool unverified) = 0;
    // Why the last connection to the provisioning hub failed, in the
    // operator's words; empty once a connection opened.
    virtual void SetConnectionFailure(const utf_string& reason) = 0;
    virtual bool IsConnectionUnverified() const = 0;

    // ---- what the agent tells and gives the server

    virtual utf_string GetDeviceID() = 0;
    virtual bool IsRecreateCertificate() const = 0;
    virtual std::shared_ptr<ywCore::credential> GetCredential() = 0;
    virtual utf_string ProvisionId() = 0;
    virtual bool IsActive() const = 0;
    virtual bool IsHttpServerMode() const = 0;
    virtual long GetHttpServerPort() const = 0;
    virtual ywAsyncRpcCommon::param_map_t GetAgentDistroInfo() = 0;
    virtual ywCore::securestring GetSharedSecret() = 0;
    virtual ywAsyncRpcCommon::ProxyInfo_t GetProxyInfo() = 0;
    // The agent configuration file the provisioning writes.
    virtual utf_string GetConfigName() = 0;
};

// Held by the parts that may outlive the attempt's owner: expired once the
// owner is being destroyed.
using ProvisionAttempt_wptr_t = std::weak_ptr<IProvisionAttempt>;

}  // namespace ProvisionClientLib
