#pragma once
// The provisioning hub's websocket client: it connects to
// "zorvik/agentmanagement/provision" as the provisioning executer's client
// ID, presents the agent's certificate only while the executer's
// client-certificate flag is set, and uses the executer's proxy. The
// server's certificate gets the first-contact trust verdict of the
// executer's trust settings, one verdict per connection.
#include <boost/asio/ssl/verify_context.hpp>
#include <memory>

#include "Provision.Client.Lib/provisioning/ProvisioningTrust.h"
#include "Provision.Client.Lib/websocket/WebSocketClientBase.h"

namespace ProvisionClientLib {

class ProvisionWebSocketClient : public WebSocketClientBase {
public:
    static constexpr const char* kHubName = "ProvisioningHub";
    static constexpr const char* kHubPath = "zorvik/agentmanagement/provision";

    explicit ProvisionWebSocketClient(const ConnectionTarget_t& target);
    ~ProvisionWebSocketClient() override;

    ywAsyncRpcCommon::ClientManifestExchangeData_ptr_t CreateClientExchangeData() override;
    std::shared_ptr<ywCertMgmt::IClientCertificate> GetClientCertificate() override;
    ywAsyncRpcCommon::ProxyInfo_t GetProxyInfo() override;
    // This connection's trust verdict; a decision at the server's own
    // certificate tells the executer whether only allow-unverified let the
    // server in.
    bool VerifyPeerCertificate(bool preverified,
                               boost::asio::ssl::verify_context& context) override;
    // Only traced.
    void OnCertificateVerificationFailure(const ywCertMgmt::AutoCertContext_t& context,
                                          const ywCertMgmt::certificateinfo& info) override;

protected:
    bool UsePeerNameVerification() override { return true; }
    // Starts the connection's verdict, which adds the configured CA file.
    void PrepareSslContext(boost::asio::ssl::context& context) override;

private:
    // Made for each connection before its I/O thread runs, then used only
    // there.
    std::shared_ptr<ProvisioningTrustVerdict> m_verdict;
};

}  // namespace ProvisionClientLib
