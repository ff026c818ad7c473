// The agent certificate and the server certificates the agent trusts: the
// loaded flag and a copy of the certificate's information, the CA pin, the
// server certificate the local HTTPS server saw last, and the trust list of
// thumbprints the server proved with the shared secret.
#include <algorithm>
#include <cctype>
#include <locale>
#include <memory>
#include <mutex>

#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "AsyncRpcCommon/message/TimeStamp.h"
#include "certmgmt/ClientCertificate.h"
#include "certmgmt/ClientCertificateCache.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"
#include "core/text/lessiPred.h"

namespace {

constexpr int kMaxTrustAttempts = 1000;

utf_string WithoutBlanks(utf_string text) {
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

// The trust-list key: no blanks, upper case in the process locale.
utf_string NormalizedThumbprint(const utf_string& thumbprint) {
    utf_string key = WithoutBlanks(thumbprint);
    const std::locale locale;
    for (auto& c : key) c = std::toupper(c, locale);
    return key;
}

}  // namespace

bool TaskExecuter::CheckCertificate(bool required) {
    bool loaded = false;
    try {
        loaded = ywCertMgmt::clientcertificatecache::instance()->CheckCertificate(DeviceID(), false,
                                                                                  required);
    } catch (...) {
        // A certificate that could not be loaded is no certificate: nothing
        // may go on reporting the one loaded before.
        std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
        m_agentCertificateLoaded.store(0);
        m_agentCertificateInfo = ywCertMgmt::certificateinfo();
        throw;
    }
    m_agentCertificateLoaded.store(loaded ? 1 : 0);
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    m_agentCertificateInfo = ywCertMgmt::certificateinfo();
    if (loaded) {
        if (m_agentCertificateInfo.Initialize(GetAgentCertificate(), true)) {
            m_agentCertificateInfo.thumbprint = WithoutBlanks(m_agentCertificateInfo.thumbprint);
        } else {
            m_agentCertificateInfo = ywCertMgmt::certificateinfo();
            YW_LOG_ERROR << "failed to load certificate info";
        }
    }
    return loaded;
}

ywCertMgmt::AutoCertContext_t TaskExecuter::GetAgentCertificate() const {
    return ywCertMgmt::clientcertificatecache::instance()->getthisserverscertificatecontext();
}

bool TaskExecuter::ValidateAgentCertificate(
    const ywCertMgmt::AutoCertContext_t& certificate) const {
    return ywCertMgmt::clientcertificatecache::ValidateCertificate(certificate);
}

utf_string TaskExecuter::AgentCertificateThumbprint() const {
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    return m_agentCertificateLoaded.load() != 0 ? m_agentCertificateInfo.thumbprint : utf_string();
}

ywCertMgmt::certificateinfo TaskExecuter::GetAgentCertificateInfo() const {
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    return m_agentCertificateInfo;
}

utf_string TaskExecuter::CACertificateThumbprint() const {
    ywCertMgmt::IChainEngine::ChainInfo_t chain;
    DWORD code = 0;
    se_exception_initializer guard;
    try {
        ywCertMgmt::BaseClientCertificate client;
        code = client.GetChainEngine()->GetCertificateChain(chain, GetAgentCertificate(), 0, false);
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) {
        // No CA certificate to build the chain with: no pin.
        chain.clear();
        code = guard.GetErrorCode(0);
    }
    const utf_string thumbprint =
        chain.empty() ? utf_string() : WithoutBlanks(chain.back().thumbprint);
    YW_LOG_INFO << "chain length [" << chain.size() << "], CA Thumbprint [" << thumbprint
                << "], return code [" << code << "]";
    return thumbprint;
}

bool TaskExecuter::MatchAmsCertificateThumbprint(std::int32_t state, const utf_string& thumbprint,
                                                 bool matchOnly) {
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    if (!matchOnly) {
        m_amsCertificateState.store(state);
        m_amsCertificateThumbprint = thumbprint;
        return true;
    }
    if (!zv::string::EqualsIgnoringCase(m_amsCertificateThumbprint, thumbprint)) return false;
    m_amsCertificateState.store(state);
    return true;
}

std::pair<std::int32_t, utf_string> TaskExecuter::GetAmsCertificateThumbprint() const {
    std::lock_guard<std::recursive_mutex> lock(m_settingsLock);
    return {static_cast<std::int32_t>(m_amsCertificateState.load()), m_amsCertificateThumbprint};
}

bool TaskExecuter::IsThumbprintTrusted(const utf_string& thumbprint) const {
    const bool trusted =
        m_trustedThumbprints.GetSession(NormalizedThumbprint(thumbprint)) != nullptr;
    YW_LOG_VERBOSE << "certificate thumbprint [" << thumbprint << "], returns ["
                   << (trusted ? 1 : 0) << "]";
    return trusted;
}

void TaskExecuter::SetThumbprintTrusted(const utf_string& thumbprint) {
    const utf_string key = NormalizedThumbprint(thumbprint);
    const auto record = std::make_shared<CertThumbprintData_t>();
    for (int attempt = 0; attempt < kMaxTrustAttempts; ++attempt) {
        if (m_trustedThumbprints.AddSession(key, record) || IsThumbprintTrusted(key)) break;
        // A clean-up removed the key between the two steps.
        YW_LOG_INFO << "certificate thumbprint [" << thumbprint << "], iteration [" << attempt
                    << "]";
    }
    YW_LOG_INFO << "certificate thumbprint [" << thumbprint << "], trusted ["
                << (IsThumbprintTrusted(thumbprint) ? 1 : 0) << "], total trusted ["
                << m_trustedThumbprints.GetCount() << "]";
}

void TaskExecuter::CleanupThumbprintTrusted() {
    const double threshold =
        ywAsyncRpcCommon::ProcessTimeNow() - m_syncProcessor.GetReceiveQueueTimeout();
    ywAsyncRpcCommon::EasySessionList_t removed;
    const std::size_t count = m_trustedThumbprints.RemoveExpired(removed, threshold);
    YW_LOG(count != 0 ? ywCore::logger::info : ywCore::logger::verbose)
        << " - removed thumbprints [" << count << "], total [" << m_trustedThumbprints.GetCount()
        << "]";
}
