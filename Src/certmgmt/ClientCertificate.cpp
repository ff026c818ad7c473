#include "certmgmt/ClientCertificate.h"

#include "CertMgtX509/x509Helpers.h"
#include "certmgmt/CertificateAgentConfig.h"
#include "certmgmt/ClientCertificateCache.h"
#include "core/logging/logsite.h"

namespace ywCertMgmt {

namespace {

constexpr DWORD kInvalidCertificate = 22;

// Adds every certificate of the stack; refused (empty) ones are skipped.
void AddStack(IChainEngine::ChainInfo_t& chain, STACK_OF(X509) * stack, bool keep) {
    const int count = sk_X509_num(stack);
    for (int i = 0; i < count; ++i) {
        AddX509ToChain(chain, AutoCertContext_X509_t(sk_X509_value(stack, i), false), keep);
    }
}

}  // namespace

bool AddX509ToChain(IChainEngine::ChainInfo_t& chain, const AutoCertContext_X509_t& certificate,
                    bool keep) {
    if (!certificate) {
        YW_LOG_ERROR << "invalid certificate";
        return false;
    }
    auto record = std::make_unique<CertContext_t>();
    // Copying the holder duplicates an owned certificate and borrows one
    // that is not.
    record->certificate = certificate;
    if (!record->certificate) {
        YW_LOG_ERROR << "invalid certificate";
        return false;
    }
    const AutoCertContext_t temporary(record.release());
    chain.emplace_back(temporary, keep);
    YW_LOG_VERBOSE << "chain cert: " << chain.back().ToString();
    return true;
}

DWORD NoOperation(const utf_string& /*storeType*/) {
    return 0;
}

ChainEngineImpl::ChainEngineImpl(const utf_string& store, const utf_string& storeType) {
    YW_LOG_VERBOSE << "store [" << store << "], store type [" << storeType << "]";
}

bool ChainEngineImpl::IsValid() const {
    return m_engine != nullptr;
}

DWORD ChainEngineImpl::GetCertificateChain(ChainInfo_t& chain,
                                           const AutoCertContext_t& certificate, DWORD flags,
                                           bool keep) {
    const AutoCertContext_t authority =
        clientcertificatecache::instance()->getthisserverscacertificatecontext();
    return BuildChain(chain, certificate, authority, flags, keep);
}

DWORD ChainEngineImpl::BuildChain(ChainInfo_t& chain, const AutoCertContext_t& certificate,
                                  const AutoCertContext_t& caCertificate, DWORD /*flags*/,
                                  bool keep) {
    chain.clear();
    if (!certificate || !AddX509ToChain(chain, certificate.get()->certificate, keep)) {
        YW_LOG_ERROR << "invalid certificate";
        return kInvalidCertificate;
    }
    DWORD result = 0;
    if (STACK_OF(X509)* own = certificate.chain()) {
        YW_LOG_VERBOSE << "attempting to add [" << sk_X509_num(own)
                       << "]  certificates from chain.";
        AddStack(chain, own, keep);
    } else if (!caCertificate || !AddX509ToChain(chain, caCertificate.get()->certificate, keep)) {
        YW_LOG_ERROR << "invalid CA certificate";
        result = DWORD_ALL_BITS;
    } else if (STACK_OF(X509)* caChain = caCertificate.chain()) {
        YW_LOG_VERBOSE << "attempting to add [" << sk_X509_num(caChain)
                       << "] CA certificates to chain.";
        AddStack(chain, caChain, keep);
    }
    YW_LOG_VERBOSE << "chain length [" << chain.size() << "]";
    return result;
}

BaseClientCertificate::BaseClientCertificate() {
    YW_LOG_VERBOSE << "called";
}

AutoCertContext_t BaseClientCertificate::GetCertificateContext() {
    YW_LOG_VERBOSE << "called";
    return clientcertificatecache::instance()->getthisserverscertificatecontext();
}

bool BaseClientCertificate::CreateChainEngine(const utf_string& store,
                                              const utf_string& storeType) {
    YW_LOG_VERBOSE << "store [" << store << "], store type [" << storeType << "]";
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_engine = std::make_shared<ChainEngineImpl>(store, storeType);
    m_engineCreated = true;
    return m_engine->IsValid();
}

IChainEngine_ptr_t BaseClientCertificate::GetChainEngine() {
    YW_LOG_VERBOSE << "called";
    if (!m_engineCreated) {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (!m_engineCreated) {
            const auto* settings = CertificateAgentConfig::instance();
            CreateChainEngine(settings->GetCertStore(), settings->GetCertStoreType());
        }
    }
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_engine;
}

}  // namespace ywCertMgmt
