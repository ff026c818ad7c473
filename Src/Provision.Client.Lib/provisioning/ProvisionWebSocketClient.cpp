#include "Provision.Client.Lib/provisioning/ProvisionWebSocketClient.h"

#include "AsyncRpcCommon/processors/ExchangeData.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "certmgmt/ClientCertificate.h"
#include "core/logging/ScopeTracer.h"
#include "core/logging/logsite.h"

namespace ProvisionClientLib {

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

void ProvisionWebSocketClient::PrepareSslContext(boost::asio::ssl::context& context) {
    m_verdict = std::make_shared<ProvisioningTrustVerdict>(
        ProvisionTaskExecuter::instance()->GetTrustState());
    m_verdict->PrepareContext(context);
}

bool ProvisionWebSocketClient::VerifyPeerCertificate(bool preverified,
                                                     boost::asio::ssl::verify_context& context) {
    if (!m_verdict) return false;
    const bool accepted = m_verdict->Verify(preverified, context);
    const ProvisioningTrustVerdict::Outcome outcome = m_verdict->GetOutcome();
    if (outcome != ProvisioningTrustVerdict::Outcome::Pending) {
        ProvisionTaskExecuter::instance()->SetConnectionUnverified(
            outcome == ProvisioningTrustVerdict::Outcome::AdmittedUnverified);
    }
    return accepted;
}

void ProvisionWebSocketClient::OnCertificateVerificationFailure(
    const ywCertMgmt::AutoCertContext_t& /*context*/, const ywCertMgmt::certificateinfo& /*info*/) {
    YW_SCOPE_TRACE(ywCore::logger::verbose);
}

}  // namespace ProvisionClientLib
