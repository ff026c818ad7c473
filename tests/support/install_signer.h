#pragma once
// A signer for agent install files, made at test time: an EC key, its
// self-signed certificate written as PEM (mode 0644 unless asked
// otherwise), and detached SHA-256 signatures in Base64.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/text/codecs.h"

namespace installtest {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct FileClose {
    void operator()(FILE* p) const { std::fclose(p); }
};

class Signer {
public:
    Signer() : m_key(EVP_EC_gen("P-256")), m_certificate(X509_new()) {
        X509_set_version(m_certificate.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(m_certificate.get()), 1);
        X509_gmtime_adj(X509_getm_notBefore(m_certificate.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(m_certificate.get()), 3600L * 24);
        X509_NAME* name = X509_get_subject_name(m_certificate.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Install signer"), -1, -1,
                                   0);
        X509_set_issuer_name(m_certificate.get(), name);
        X509_set_pubkey(m_certificate.get(), m_key.get());
        X509_sign(m_certificate.get(), m_key.get(), EVP_sha256());
    }

    // Writes the certificate and gives the file the mode.
    void WriteCertificate(const std::string& path, mode_t mode = 0644) const {
        {
            std::unique_ptr<FILE, FileClose> file(std::fopen(path.c_str(), "w"));
            PEM_write_X509(file.get(), m_certificate.get());
        }
        ::chmod(path.c_str(), mode);
    }

    // Base64 of the detached SHA-256 signature of the bytes.
    std::string Sign(const std::string& bytes) const {
        std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
        EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, m_key.get());
        EVP_DigestSignUpdate(ctx.get(), bytes.data(), bytes.size());
        std::size_t size = 0;
        EVP_DigestSignFinal(ctx.get(), nullptr, &size);
        std::vector<unsigned char> signature(size);
        EVP_DigestSignFinal(ctx.get(), signature.data(), &size);
        signature.resize(size);
        return ywCore::Base64Encode(signature, true);
    }

private:
    std::unique_ptr<EVP_PKEY, PkeyFree> m_key;
    std::unique_ptr<X509, X509Free> m_certificate;
};

// The SHA-256 of the bytes as lower-case hex.
inline std::string Sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    return ywCore::BytesToHexString(digest, size, false, false);
}

}  // namespace installtest
