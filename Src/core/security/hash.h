#pragma once
// One-shot message digests over OpenSSL's EVP interface: create, update any
// number of times, get once.
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/logging/logfacade.h"

namespace zv {
namespace crypt {
namespace ossl {

class Provider;

class HashImpl {
public:
    // A null context means the default library context. Throws the
    // std::string "Algorithm is not supported" when the context does not offer
    // the algorithm, an empty std::string on any other failure.
    HashImpl(OSSL_LIB_CTX* libctx, const char* algorithm);
    ~HashImpl();
    HashImpl(const HashImpl&) = delete;
    HashImpl& operator=(const HashImpl&) = delete;

    void update(const void* data, size_t length);
    // The digest; afterwards the object is spent.
    std::vector<unsigned char> get();

private:
    // Throws "Context is not initialized" once the object is spent.
    void assert_ready() const;
    void release() noexcept;

    struct MdFree {
        void operator()(EVP_MD* p) const noexcept;
    };
    struct MdCtxFree {
        void operator()(EVP_MD_CTX* p) const noexcept;
    };

    std::shared_ptr<zv::logger::Logger> logger;
    std::uint32_t digest_size = 0;
    std::unique_ptr<EVP_MD, MdFree> md;
    // Null once the object is spent.
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md_ctx;
};

class Hash {
public:
    explicit Hash(std::shared_ptr<HashImpl> impl) : m_impl(std::move(impl)) {}

    void update(const void* data, size_t length) { m_impl->update(data, length); }
    std::vector<unsigned char> get() { return m_impl->get(); }

    // SHA-256 always in the default library context.
    static std::shared_ptr<Hash> sha256(const Provider& provider);
    // SHA-1 and MD5: in the default context, or in the provider's alternative
    // context (outside FIPS) when use_default_context is false.
    static std::shared_ptr<Hash> sha1(const Provider& provider, bool use_default_context);
    static std::shared_ptr<Hash> md5(const Provider& provider, bool use_default_context);

private:
    std::shared_ptr<HashImpl> m_impl;
};

}  // namespace ossl
}  // namespace crypt
}  // namespace zv
