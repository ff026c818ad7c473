#include "HubClient.h"

#include "AsyncRpcCommon/processors/ExchangeData.h"
#include "CertMgtX509/common_ssl.h"
#include "HubCertificates.h"
#include "TestHub.h"
#include "certmgmt/CertContext.h"

namespace zvtesthub {

namespace {

// The agent's certificate and key of HubCertificates.
class AgentCertificate : public ywCertMgmt::IClientCertificate {
public:
    ywCertMgmt::AutoCertContext_t GetCertificateContext() override {
        auto record = std::make_unique<ywCertMgmt::CertContext_t>();
        X509* certificate = HubCertificates::Agent();
        EVP_PKEY* key = HubCertificates::AgentKey();
        X509_up_ref(certificate);
        EVP_PKEY_up_ref(key);
        record->certificate = ywCertMgmt::AutoCertContext_X509_t(certificate);
        record->privateKey = ywCertMgmt::Auto_EVP_PKEY_t(key);
        return ywCertMgmt::AutoCertContext_t(record.release());
    }
    ywCertMgmt::IChainEngine_ptr_t GetChainEngine() override { return nullptr; }
};

}  // namespace

ProvisionClientLib::ConnectionTarget_t TargetOf(const TestHub& hub) {
    ProvisionClientLib::ConnectionTarget_t target;
    target.address = hub.Host();
    target.port = std::to_string(hub.Port());
    target.protocol = "https";
    return target;
}

HubClient::HubClient(const ProvisionClientLib::ConnectionTarget_t& target,
                     const std::string& deviceId, const std::string& hubName)
    : WebSocketClientBase(target, hubName, kHubPaths[0], deviceId),
      m_pin(zvCertMgtX509::x509SslHelper_t(HubCertificates::Ca()).thumbprint) {}

ywAsyncRpcCommon::ClientManifestExchangeData_ptr_t HubClient::CreateClientExchangeData() {
    return ywAsyncRpcCommon::CreateClientExchangeData();
}

std::shared_ptr<ywCertMgmt::IClientCertificate> HubClient::GetClientCertificate() {
    return std::make_shared<AgentCertificate>();
}

ywAsyncRpcCommon::ProxyInfo_t HubClient::GetProxyInfo() {
    return ywAsyncRpcCommon::ProxyInfo_t();
}

bool HubClient::VerifyPeerCertificate(bool preverified, boost::asio::ssl::verify_context& context) {
    return zvCertMgtX509::common_ssl::VerifyPeerCaThumbprint(preverified, context, m_pin);
}

void HubClient::OnCertificateVerificationFailure(const ywCertMgmt::AutoCertContext_t&,
                                                 const ywCertMgmt::certificateinfo&) {}

}  // namespace zvtesthub
