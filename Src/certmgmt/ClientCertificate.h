#pragma once
// The agent's client certificate and the chain of a certificate, behind two
// small interfaces. The chain of a certificate is its own chain when its
// context carries one, otherwise the certificate followed by the server's
// CA certificate. The CA thumbprint that the agent pins is taken from the
// last entry of the agent certificate's chain.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "certmgmt/CertContext.h"
#include "certmgmt/CertificateInfo.h"
#include "core/base/types.h"

namespace ywCertMgmt {

class IChainEngine {
public:
    // The certificate first, then the certificates that complete its chain.
    using ChainInfo_t = std::vector<certificateinfo>;

    virtual ~IChainEngine() = default;
    virtual bool IsValid() const = 0;
    virtual DWORD GetCertificateChain(ChainInfo_t& chain, const AutoCertContext_t& certificate,
                                      DWORD flags, bool keep) = 0;
};

using IChainEngine_ptr_t = std::shared_ptr<IChainEngine>;

class IClientCertificate {
public:
    virtual ~IClientCertificate() = default;
    virtual AutoCertContext_t GetCertificateContext() = 0;
    virtual IChainEngine_ptr_t GetChainEngine() = 0;
};

// The store and store type are only logged; the CA certificate comes from
// the client certificate cache. Stateless after construction.
class ChainEngineImpl : public IChainEngine {
public:
    ChainEngineImpl(const utf_string& store, const utf_string& storeType);

    // Always false: this engine has no system handle. Chains are built all
    // the same.
    bool IsValid() const override;
    // BuildChain with the cache's CA certificate; the cache's ywException 9
    // passes on when it holds none, leaving the chain as it was.
    DWORD GetCertificateChain(ChainInfo_t& chain, const AutoCertContext_t& certificate,
                              DWORD flags, bool keep) override;

    // Empties the chain, then adds the certificate and its own chain, or,
    // without one, the CA certificate and the CA's own chain. 0; 22 when the
    // certificate is missing (chain empty); all bits set when the CA
    // certificate is needed and missing (chain holds the certificate).
    static DWORD BuildChain(ChainInfo_t& chain, const AutoCertContext_t& certificate,
                            const AutoCertContext_t& caCertificate, DWORD flags, bool keep);

private:
    void* m_engine = nullptr;
};

// Any thread: the engine is created once under the lock.
class BaseClientCertificate : public IClientCertificate {
public:
    BaseClientCertificate();

    // The cache's copy of this server's certificate; the cache's
    // ywException 9 passes on when it holds none.
    AutoCertContext_t GetCertificateContext() override;
    // Replaces the held engine; IsValid of the new one.
    bool CreateChainEngine(const utf_string& store, const utf_string& storeType);
    // Created on first use from the agent certificate's store settings.
    IChainEngine_ptr_t GetChainEngine() override;

private:
    std::recursive_mutex m_lock;
    std::atomic<bool> m_engineCreated{false};
    IChainEngine_ptr_t m_engine;
};

// Appends the record of the certificate (a duplicate when the holder owns
// it, else the same object borrowed); false for an empty holder.
bool AddX509ToChain(IChainEngine::ChainInfo_t& chain, const AutoCertContext_X509_t& certificate,
                    bool keep);

// The store flags of a store type: always 0.
DWORD NoOperation(const utf_string& storeType);

}  // namespace ywCertMgmt
