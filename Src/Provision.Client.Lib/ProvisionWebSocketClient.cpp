#include "Provision.Client.Lib/ProvisionWebSocketClient.h"

#include <openssl/x509_vfy.h>

#include "AsyncRpcCommon/processors/ExchangeData.h"
#include "Provision.Client.Lib/ProvisionTaskExecuter.h"
#include "certmgmt/ClientCertificate.h"
#include "core/logging/ScopeTracer.h"
#include "core/logging/logsite.h"

namespace ProvisionClientLib {

namespace {

// OpenSSL's verdict over the context's trust, the peer name check included.
bool ProvisioningServerVerdict(const utf_string& logPrefix, bool preverified,
                               boost::asio::ssl::verify_context& context) {
    if (!preverified) {
        const int error = X509_STORE_CTX_get_error(context.native_handle());
        YW_LOG_WARN << logPrefix << ", server certificate refused, error [" << error << "] "
                    << X509_verify_cert_error_string(error);
    }
    return preverified;
}

}  // namespace

ProvisionWebSocketClient::ProvisionWebSocketClient(const ConnectionTarget_t& target)
    : WebSocketClientBase(target, kHubName, kHubPath,
                          ProvisionTaskExecuter::instance()->GetClientId()) {}

ProvisionWebSocketClient::~ProvisionWebSocketClient() = default;

ywAsyncRpcCommon::ClientManifestExchangeData_ptr_t
ProvisionWebSocketClient::CreateClientExchangeData() {
    return ywAsyncRpcCommon::CreateClientExchangeData();
}

std::shared_ptr<ywCertMgmt::IClientCertificate> ProvisionWebSocketClient::GetClientCertificate() {
    if (!ProvisionTaskExecuter::instance()->useClientCertificate.load()) return nullptr;
    return std::make_shared<ywCertMgmt::BaseClientCertificate>();
}

ywAsyncRpcCommon::ProxyInfo_t ProvisionWebSocketClient::GetProxyInfo() {
    return ProvisionTaskExecuter::instance()->GetProxyInfo();
}

bool ProvisionWebSocketClient::VerifyPeerCertificate(bool preverified,
                                                     boost::asio::ssl::verify_context& context) {
    return ProvisioningServerVerdict(LogPrefix(), preverified, context);
}

void ProvisionWebSocketClient::OnCertificateVerificationFailure(
    const ywCertMgmt::AutoCertContext_t& /*context*/, const ywCertMgmt::certificateinfo& /*info*/) {
    YW_SCOPE_TRACE(ywCore::logger::verbose);
}

}  // namespace ProvisionClientLib
