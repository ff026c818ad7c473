#include "Agent.Service.Lib/connections/AgentWebSocketClient.h"

#include <utility>

#include "Agent.Service.Lib/connections/IConnectionHost.h"
#include "AsyncRpcCommon/processors/ExchangeData.h"
#include "CertMgtX509/common_ssl.h"
#include "certmgmt/ClientCertificate.h"
#include "core/errors/ErrorText.h"
#include "core/logging/ScopeTracer.h"

namespace {

const char* const kMessagingHubPath = "zorvik/agentmanagement/msg";
const char* const kMessagingHubName = "MessagingHub";
const char* const kFilesHubPath = "zorvik/agentmanagement/files";
const char* const kFilesHubName = "FilesHub";

}  // namespace

AgentWebSocketClient::AgentWebSocketClient(const ProvisionClientLib::ConnectionTarget_t& target,
                                           const utf_string& hubName, const utf_string& hubPath,
                                           const utf_string& connectionDeviceId)
    : WebSocketClientBase(target, hubName, hubPath, connectionDeviceId) {}

AgentWebSocketClient::~AgentWebSocketClient() = default;

ywAsyncRpcCommon::ClientManifestExchangeData_ptr_t
AgentWebSocketClient::CreateClientExchangeData() {
    return ywAsyncRpcCommon::CreateClientExchangeData();
}

std::shared_ptr<ywCertMgmt::IClientCertificate> AgentWebSocketClient::GetClientCertificate() {
    {
        std::lock_guard<std::mutex> lock(m_pinLock);
        if (m_expectedCaThumbprint.empty()) {
            m_expectedCaThumbprint = IConnectionHost::Agent().CACertificateThumbprint();
            // Without a configured CA no server may pass: an empty pin would
            // accept every certificate, a random one accepts none.
            if (m_expectedCaThumbprint.empty()) {
                m_expectedCaThumbprint = zv::uuid::ToText(zv::uuid::Generate());
            }
        }
    }
    return std::make_shared<ywCertMgmt::BaseClientCertificate>();
}

ywAsyncRpcCommon::ProxyInfo_t AgentWebSocketClient::GetProxyInfo() {
    return IConnectionHost::Agent().GetProxyInfo();
}

bool AgentWebSocketClient::VerifyPeerCertificate(bool preverified,
                                                 boost::asio::ssl::verify_context& context) {
    return zvCertMgtX509::common_ssl::VerifyPeerCaThumbprint(preverified, context,
                                                             GetExpectedCaThumbprint());
}

void AgentWebSocketClient::OnCertificateVerificationFailure(
    const ywCertMgmt::AutoCertContext_t& /*context*/, const ywCertMgmt::certificateinfo& info) {
    YW_SCOPE_TRACE(ywCore::logger::verbose);
    IConnectionHost::Agent().OnCertificateVerificationFailure(info);
}

utf_string AgentWebSocketClient::GetExpectedCaThumbprint() {
    std::lock_guard<std::mutex> lock(m_pinLock);
    return m_expectedCaThumbprint;
}

MessageWebSocketClient::MessageWebSocketClient(const ProvisionClientLib::ConnectionTarget_t& target,
                                               const utf_string& connectionDeviceId)
    : AgentWebSocketClient(target, kMessagingHubName, kMessagingHubPath, connectionDeviceId) {}

MessageWebSocketClient::~MessageWebSocketClient() = default;

FilesWebSocketClient::FilesWebSocketClient(const ProvisionClientLib::ConnectionTarget_t& target,
                                           const utf_string& connectionDeviceId)
    : AgentWebSocketClient(target, kFilesHubName, kFilesHubPath, connectionDeviceId) {}

FilesWebSocketClient::~FilesWebSocketClient() = default;
