#pragma once
// The agent's clients of the server's messaging and files hubs: the
// websocket client base with the agent's exchange buffers, its certificate,
// its proxy settings and the exact CA pin on the server's certificate.
#include <boost/asio/ssl/verify_context.hpp>
#include <memory>
#include <mutex>

#include "Provision.Client.Lib/base/ConnectionTargets.h"
#include "Provision.Client.Lib/websocket/WebSocketClientBase.h"
#include "core/base/types.h"

class AgentWebSocketClient : public ProvisionClientLib::WebSocketClientBase {
public:
    AgentWebSocketClient(const ProvisionClientLib::ConnectionTarget_t& target,
                         const utf_string& hubName, const utf_string& hubPath,
                         const utf_string& connectionDeviceId);
    ~AgentWebSocketClient() override;

    ywAsyncRpcCommon::ClientManifestExchangeData_ptr_t CreateClientExchangeData() override;
    // Fixes the expected CA thumbprint on first use, then hands out the
    // agent's certificate.
    std::shared_ptr<ywCertMgmt::IClientCertificate> GetClientCertificate() override;
    ywAsyncRpcCommon::ProxyInfo_t GetProxyInfo() override;
    // Every certificate the server presents must carry the expected CA
    // thumbprint exactly; no chain verification takes its place.
    bool VerifyPeerCertificate(bool preverified,
                               boost::asio::ssl::verify_context& context) override;
    // Lets a pending CA update that matches the failing certificate start.
    void OnCertificateVerificationFailure(const ywCertMgmt::AutoCertContext_t& context,
                                          const ywCertMgmt::certificateinfo& info) override;

    // Empty until the first GetClientCertificate.
    utf_string GetExpectedCaThumbprint();

private:
    // Written once, on the I/O thread before the handshake that reads it;
    // the lock keeps readers on other threads well defined.
    std::mutex m_pinLock;
    utf_string m_expectedCaThumbprint;
};

// The client of the messaging hub.
class MessageWebSocketClient : public AgentWebSocketClient {
public:
    MessageWebSocketClient(const ProvisionClientLib::ConnectionTarget_t& target,
                           const utf_string& connectionDeviceId);
    ~MessageWebSocketClient() override;
};

// The client of the files hub.
class FilesWebSocketClient : public AgentWebSocketClient {
public:
    FilesWebSocketClient(const ProvisionClientLib::ConnectionTarget_t& target,
                         const utf_string& connectionDeviceId);
    ~FilesWebSocketClient() override;
};
