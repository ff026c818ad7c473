#include "Provision.Client.Lib/provisioning/ProvisionWebSocketClient.h"

#include "AsyncRpcCommon/processors/ExchangeData.h"
#include "certmgmt/ClientCertificate.h"
#include "core/logging/ScopeTracer.h"
#include "core/logging/logsite.h"

namespace ProvisionClientLib {

ProvisionWebSocketClient::ProvisionWebSocketClient(const ConnectionTarget_t& target,
                                                   IProvisionAttempt& attempt)
    : ProvisionWebSocketClient(target, attempt, attempt.GetClientSettings()) {}

ProvisionWebSocketClient::ProvisionWebSocketClient(const ConnectionTarget_t& target,
                                                   IProvisionAttempt& attempt,
                                                   const ProvisionClientSettings& settings)
    : WebSocketClientBase(target, kHubName, kHubPath, settings.clientId),
      m_attempt(attempt),
      m_settings(settings) {}

ProvisionWebSocketClient::~ProvisionWebSocketClient() = default;

ywAsyncRpcCommon::ClientManifestExchangeData_ptr_t
ProvisionWebSocketClient::CreateClientExchangeData() {
    return ywAsyncRpcCommon::CreateClientExchangeData();
}

std::shared_ptr<ywCertMgmt::IClientCertificate> ProvisionWebSocketClient::GetClientCertificate() {
    if (!m_settings.useClientCertificate) return nullptr;
    return std::make_shared<ywCertMgmt::BaseClientCertificate>();
}

ywAsyncRpcCommon::ProxyInfo_t ProvisionWebSocketClient::GetProxyInfo() {
    return m_settings.proxy;
}

void ProvisionWebSocketClient::PrepareSslContext(boost::asio::ssl::context& context) {
    m_verdict = std::make_shared<ProvisioningTrustVerdict>(m_attempt.GetTrustState());
    m_verdict->PrepareContext(context);
}

bool ProvisionWebSocketClient::VerifyPeerCertificate(bool preverified,
                                                     boost::asio::ssl::verify_context& context) {
    if (!m_verdict) return false;
    const bool accepted = m_verdict->Verify(preverified, context);
    const ProvisioningTrustVerdict::Outcome outcome = m_verdict->GetOutcome();
    if (outcome != ProvisioningTrustVerdict::Outcome::Pending) {
        m_attempt.SetConnectionUnverified(outcome ==
                                          ProvisioningTrustVerdict::Outcome::AdmittedUnverified);
    }
    return accepted;
}

void ProvisionWebSocketClient::OnCertificateVerificationFailure(
    const ywCertMgmt::AutoCertContext_t& /*context*/, const ywCertMgmt::certificateinfo& /*info*/) {
    YW_SCOPE_TRACE(ywCore::logger::verbose);
}

}  // namespace ProvisionClientLib
