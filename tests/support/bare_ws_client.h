#pragma once
// A websocket client with nothing of its own: no client certificate, no
// proxy, every server certificate refused. For tests that only connect to a
// closed port, or hand it frames without a connection.
#include <boost/asio/ssl/verify_context.hpp>
#include <memory>

#include "Provision.Client.Lib/websocket/WebSocketClientBase.h"

namespace zvtest {

class BareWebSocketClient : public ProvisionClientLib::WebSocketClientBase {
public:
    using WebSocketClientBase::WebSocketClientBase;
    ywAsyncRpcCommon::ClientManifestExchangeData_ptr_t CreateClientExchangeData() override {
        return ywAsyncRpcCommon::CreateClientExchangeData();
    }
    std::shared_ptr<ywCertMgmt::IClientCertificate> GetClientCertificate() override {
        return nullptr;
    }
    ywAsyncRpcCommon::ProxyInfo_t GetProxyInfo() override { return {}; }
    bool VerifyPeerCertificate(bool, boost::asio::ssl::verify_context&) override { return false; }
    void OnCertificateVerificationFailure(const ywCertMgmt::AutoCertContext_t&,
                                          const ywCertMgmt::certificateinfo&) override {}
};

}  // namespace zvtest
