#pragma once
// The provisioning hub's websocket client: it connects to
// "zorvik/agentmanagement/provision" as the provisioning executer's client
// ID, presents the agent's certificate only while the executer's
// client-certificate flag is set, and uses the executer's proxy.
#include <boost/asio/ssl/verify_context.hpp>
#include <memory>

#include "Provision.Client.Lib/WebSocketClientBase.h"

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
    // The trust verdict on the provisioning server's certificate. With no
    // CA thumbprint to pin, no certificate is accepted blindly: the verdict
    // is OpenSSL's over the system trust, with the server's name or address
    // checked.
    bool VerifyPeerCertificate(bool preverified,
                               boost::asio::ssl::verify_context& context) override;
    // Only traced.
    void OnCertificateVerificationFailure(const ywCertMgmt::AutoCertContext_t& context,
                                          const ywCertMgmt::certificateinfo& info) override;

protected:
    bool UsePeerNameVerification() override { return true; }
};

}  // namespace ProvisionClientLib
