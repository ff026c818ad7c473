#pragma once
// Stand-in, replaced when the provisioning agent is built: the provisioning
// hub's websocket client as the connection test uses it. It connects as the
// provisioning executer's device ID, presents the agent's certificate only
// while the executer's client-certificate flag is set, uses no proxy, and
// has no pinned server certificate: OpenSSL decides over the context's
// trust, with the target's host name or IP address checked.
#include <boost/asio/ssl/verify_context.hpp>
#include <memory>

#include "Provision.Client.Lib/WebSocketClientBase.h"

namespace ProvisionClientLib {

class ProvisionWebSocketClient : public WebSocketClientBase {
public:
    explicit ProvisionWebSocketClient(const ConnectionTarget_t& target);

    ywAsyncRpcCommon::ClientManifestExchangeData_ptr_t CreateClientExchangeData() override;
    std::shared_ptr<ywCertMgmt::IClientCertificate> GetClientCertificate() override;
    ywAsyncRpcCommon::ProxyInfo_t GetProxyInfo() override;
    // OpenSSL's verdict, which includes the name check.
    bool VerifyPeerCertificate(bool preverified,
                               boost::asio::ssl::verify_context& context) override;
    void OnCertificateVerificationFailure(const ywCertMgmt::AutoCertContext_t& context,
                                          const ywCertMgmt::certificateinfo& info) override;

protected:
    bool UsePeerNameVerification() override { return true; }
};

}  // namespace ProvisionClientLib
