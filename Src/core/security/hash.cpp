#include "core/security/hash.h"

#include <openssl/evp.h>

#include <string>

#include "core/security/ossl.h"

namespace zv {
namespace crypt {
namespace ossl {

using zv::logger::level_error;
using zv::logger::level_warning;

HashImpl::HashImpl(OSSL_LIB_CTX* libctx, const char* algorithm) : logger(zv::logger::GetLogger()) {
    md.reset(EVP_MD_fetch(libctx, algorithm, nullptr));
    if (!md) {
        ZV_FACADE_LOG(logger, level_warning) << " not available; " << write_openssl_errors;
        throw std::string("Algorithm is not supported");
    }
    const int size = EVP_MD_get_size(md.get());
    if (size <= 0) {
        ZV_FACADE_LOG(logger, level_warning) << "EVP_MD_get_size failed; " << write_openssl_errors;
        release();
        throw std::string();
    }
    digest_size = static_cast<std::uint32_t>(size);
    md_ctx.reset(EVP_MD_CTX_new());
    if (!md_ctx || EVP_DigestInit_ex2(md_ctx.get(), md.get(), nullptr) != 1) {
        ZV_FACADE_LOG(logger, level_warning)
            << "EVP_DigestInit_ex2 failed; " << write_openssl_errors;
        release();
        throw std::string();
    }
}

HashImpl::~HashImpl() {
    release();
}

void HashImpl::MdFree::operator()(EVP_MD* p) const noexcept {
    EVP_MD_free(p);
}

void HashImpl::MdCtxFree::operator()(EVP_MD_CTX* p) const noexcept {
    EVP_MD_CTX_free(p);
}

// The algorithm first, then the running digest.
void HashImpl::release() noexcept {
    md.reset();
    md_ctx.reset();
}

void HashImpl::assert_ready() const {
    if (!md_ctx) {
        ZV_FACADE_LOG(logger, level_error) << "Object not ready!";
        throw std::string("Context is not initialized");
    }
}

void HashImpl::update(const void* data, size_t length) {
    assert_ready();
    if (EVP_DigestUpdate(md_ctx.get(), data, length) != 1) {
        ZV_FACADE_LOG(logger, level_warning) << "EVP_DigestUpdate failed; " << write_openssl_errors;
        release();
        throw std::string();
    }
}

std::vector<unsigned char> HashImpl::get() {
    assert_ready();
    std::vector<unsigned char> digest(digest_size, 0);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(md_ctx.get(), digest.data(), &length) != 1) {
        ZV_FACADE_LOG(logger, level_warning)
            << "EVP_DigestFinal_ex failed; " << write_openssl_errors;
        release();
        throw std::string();
    }
    release();
    if (length != digest_size) {
        ZV_FACADE_LOG(logger, level_warning)
            << "Sizes do not match actual=" << length << " but expected=" << digest_size;
        if (length < digest_size) digest.resize(length);
    }
    return digest;
}

std::shared_ptr<Hash> Hash::sha256(const Provider& /*provider*/) {
    return std::make_shared<Hash>(std::make_shared<HashImpl>(nullptr, "SHA256"));
}

std::shared_ptr<Hash> Hash::sha1(const Provider& provider, bool use_default_context) {
    OSSL_LIB_CTX* libctx = use_default_context ? nullptr : provider.get_libctx();
    return std::make_shared<Hash>(std::make_shared<HashImpl>(libctx, "SHA1"));
}

std::shared_ptr<Hash> Hash::md5(const Provider& provider, bool use_default_context) {
    OSSL_LIB_CTX* libctx = use_default_context ? nullptr : provider.get_libctx();
    return std::make_shared<Hash>(std::make_shared<HashImpl>(libctx, "MD5"));
}

}  // namespace ossl
}  // namespace crypt
}  // namespace zv
