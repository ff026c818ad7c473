#pragma once
// A websocket client of the agent's kind for runs against the test hub: it
// presents the agent's certificate of HubCertificates and pins the CA the
// hub presents, as the agent's hub clients pin the server's CA.
#include <boost/asio/ssl/verify_context.hpp>
#include <memory>
#include <string>

#include "Provision.Client.Lib/websocket/WebSocketClientBase.h"

namespace zvtesthub {

class TestHub;

// The target of the hub's loopback address and port.
ProvisionClientLib::ConnectionTarget_t TargetOf(const TestHub& hub);

class HubClient : public ProvisionClientLib::WebSocketClientBase {
public:
    HubClient(const ProvisionClientLib::ConnectionTarget_t& target, const std::string& deviceId,
              const std::string& hubName = "MessagingHub");

    ywAsyncRpcCommon::ClientManifestExchangeData_ptr_t CreateClientExchangeData() override;
    std::shared_ptr<ywCertMgmt::IClientCertificate> GetClientCertificate() override;
    ywAsyncRpcCommon::ProxyInfo_t GetProxyInfo() override;
    bool VerifyPeerCertificate(bool preverified,
                               boost::asio::ssl::verify_context& context) override;
    void OnCertificateVerificationFailure(const ywCertMgmt::AutoCertContext_t& context,
                                          const ywCertMgmt::certificateinfo& info) override;

private:
    const std::string m_pin;
};

}  // namespace zvtesthub
