#include "Provision.Client.Lib/interim/ProvisionWebSocketClient.h"

#include <openssl/x509_vfy.h>

#include "AsyncRpcCommon/processors/ExchangeData.h"
#include "Provision.Client.Lib/interim/ProvisionTaskExecuter.h"
#include "certmgmt/ClientCertificate.h"
#include "core/logging/logsite.h"

namespace ProvisionClientLib {

ProvisionWebSocketClient::ProvisionWebSocketClient(const ConnectionTarget_t& target)
    : WebSocketClientBase(target, "ProvisioningHub", "zorvik/agentmanagement/provision",
                          ProvisionTaskExecuter::instance()->GetDeviceID()) {}

ywAsyncRpcCommon::ClientManifestExchangeData_ptr_t
ProvisionWebSocketClient::CreateClientExchangeData() {
    return ywAsyncRpcCommon::CreateClientExchangeData();
}

std::shared_ptr<ywCertMgmt::IClientCertificate> ProvisionWebSocketClient::GetClientCertificate() {
    if (!ProvisionTaskExecuter::instance()->useClientCertificate.load()) return nullptr;
    return std::make_shared<ywCertMgmt::BaseClientCertificate>();
}

ywAsyncRpcCommon::ProxyInfo_t ProvisionWebSocketClient::GetProxyInfo() {
    return ywAsyncRpcCommon::ProxyInfo_t();
}

bool ProvisionWebSocketClient::VerifyPeerCertificate(bool preverified,
                                                     boost::asio::ssl::verify_context& context) {
    if (!preverified) {
        const int error = X509_STORE_CTX_get_error(context.native_handle());
        YW_LOG_WARN << LogPrefix() << ", server certificate refused, error [" << error << "] "
                    << X509_verify_cert_error_string(error);
    }
    return preverified;
}

void ProvisionWebSocketClient::OnCertificateVerificationFailure(
    const ywCertMgmt::AutoCertContext_t& /*context*/, const ywCertMgmt::certificateinfo& /*info*/) {
}

}  // namespace ProvisionClientLib
