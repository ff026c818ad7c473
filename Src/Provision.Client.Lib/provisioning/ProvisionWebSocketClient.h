#pragma once
// The provisioning hub's websocket client: it connects to
// "zorvik/agentmanagement/provision" as the provisioning attempt's client
// ID, presents the agent's certificate only when the attempt's
// client-certificate flag was set when the client was made, and uses the
// attempt's proxy of that time. The server's certificate gets the
// first-contact trust verdict of the attempt's trust settings, one verdict
// per connection.
#include <boost/asio/ssl/verify_context.hpp>
#include <memory>

#include "Provision.Client.Lib/provisioning/IProvisionAttempt.h"
#include "Provision.Client.Lib/provisioning/ProvisioningTrust.h"
#include "Provision.Client.Lib/websocket/WebSocketClientBase.h"

namespace ProvisionClientLib {

class ProvisionWebSocketClient : public WebSocketClientBase {
public:
    static constexpr const char* kHubName = "ProvisioningHub";
    static constexpr const char* kHubPath = "zorvik/agentmanagement/provision";

    // Takes the attempt's client settings of now; the attempt outlives the
    // client.
    ProvisionWebSocketClient(const ConnectionTarget_t& target, IProvisionAttempt& attempt);
    ~ProvisionWebSocketClient() override;

    ywAsyncRpcCommon::ClientManifestExchangeData_ptr_t CreateClientExchangeData() override;
    std::shared_ptr<ywCertMgmt::IClientCertificate> GetClientCertificate() override;
    ywAsyncRpcCommon::ProxyInfo_t GetProxyInfo() override;
    // This connection's trust verdict; a decision at the server's own
    // certificate tells the attempt whether only allow-unverified let the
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
    // The settings are read once, so that the client ID and the rest are of
    // one moment.
    ProvisionWebSocketClient(const ConnectionTarget_t& target, IProvisionAttempt& attempt,
                             const ProvisionClientSettings& settings);

    // Made for each connection before its I/O thread runs, then used only
    // there.
    std::shared_ptr<ProvisioningTrustVerdict> m_verdict;
    IProvisionAttempt& m_attempt;
    const ProvisionClientSettings m_settings;
};

}  // namespace ProvisionClientLib
