#pragma once
// What the server connections use of the agent: the poll, reconnect and
// deferral times, the bandwidth limits, the proxy and the CA pin of the
// hubs, the hook for a server certificate that failed the pin, the server's
// connecting and disconnecting, the description the registration sends,
// the client queue processor, the deferred error clients, and the agent
// state the task handlers serve. The agent state (TaskExecuter) implements
// it; tests may build a connection engine over a small fake.
#include <cstdint>

#include "AsyncRpcCommon/config/ProxyInfo.h"
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "AsyncRpcCommon/tasks/HostProperties.h"
#include "core/base/types.h"

namespace ProvisionClientLib {
class DeferredErrorClients;
}  // namespace ProvisionClientLib
namespace ywCertMgmt {
class certificateinfo;
}  // namespace ywCertMgmt

class AsyncClientQueueProcessor;
class IAgentState;

class IConnectionHost {
public:
    virtual ~IConnectionHost() = default;

    // The agent state the process runs with: every engine built without a
    // host of its own (the task managers' handlers and events, the hub
    // clients, the registration works) reaches the agent through it.
    static IConnectionHost& Agent();

    // Settings, read at every use.
    virtual std::int64_t ExecutionMode() const = 0;
    virtual long ClientPoll_ms() const = 0;
    // Randomised around the configured value.
    virtual long ReconnectTimeout_ms() const = 0;
    virtual long BandwidthIn_KBpS() const = 0;
    virtual long BandwidthOut_KBpS() const = 0;
    virtual double DeferConnectionTimeout_s() const = 0;
    virtual ywAsyncRpcCommon::ProxyInfo_t GetProxyInfo() const = 0;
    // "HttpServer": the local HTTP server is on (server-initiated mode).
    virtual bool IsHttpServer() const = 0;

    // The exact pin of the hubs' certificates, without blanks; empty without
    // a chain.
    virtual utf_string CACertificateThumbprint() const = 0;
    // A server certificate failed the pin: a pending CA update may apply.
    virtual void OnCertificateVerificationFailure(
        const ywCertMgmt::certificateinfo& certificate) = 0;

    // Server peers and their connecting and disconnecting.
    virtual bool IsAmsSuffixDeviceId(const utf_string& deviceId) const = 0;
    virtual void OnAmsConnected(const utf_string& deviceId) = 0;
    virtual void OnAmsDisconnected(const utf_string& deviceId) = 0;

    // What describes the agent to the server, and the plug-ins' failure
    // counts reported after a registration.
    virtual ywAsyncRpcCommon::CPropertyMap GetAgentProvisionInfo(
        ywAsyncRpcCommon::QueryIP_t queryIp) const = 0;
    virtual void SendProcessFailureCounts() = 0;

    // The client queue processor the agent's own connections run on, the
    // clients given up and kept for a while, and message routing's view.
    virtual AsyncClientQueueProcessor& GetAsyncClientQueueProcessor() = 0;
    virtual ProvisionClientLib::DeferredErrorClients& GetDeferredErrorClients() = 0;
    virtual IAgentState& GetAgentState() = 0;
};
