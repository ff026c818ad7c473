#pragma once
// Certificates of a provisioning made at test time: a certificate authority
// (CA:TRUE), a leaf it issued, the leaf with its key as a password-protected
// PKCS#12 file, and a certificate's DER bytes.
#include <gtest/gtest.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <string>

#include "CertMgtX509/tests/cert_fixtures.h"

namespace provtest {

// A self-signed certificate authority (basic constraints CA:TRUE).
inline certtest::X509Ptr MakeCa(const std::string& name, unsigned char serial, EVP_PKEY* key) {
    certtest::X509Ptr cert = certtest::MakeCertificate({{{"CN", name}}, {serial}, false, key});
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* extension =
        X509V3_EXT_conf_nid(nullptr, &context, NID_basic_constraints, "critical,CA:TRUE");
    EXPECT_NE(extension, nullptr);
    X509_add_ext(cert.get(), extension, -1);
    X509_EXTENSION_free(extension);
    EXPECT_GT(X509_sign(cert.get(), key, EVP_sha256()), 0);
    return cert;
}

inline certtest::X509Ptr MakeLeaf(const std::string& name, unsigned char serial, EVP_PKEY* key,
                                  X509* ca, EVP_PKEY* caKey) {
    return certtest::MakeCertificate({{{"CN", name}}, {serial}, false, key, caKey, ca});
}

inline std::string Pkcs12Of(X509* cert, EVP_PKEY* key, const std::string& password) {
    certtest::Pkcs12Ptr pkcs12(
        PKCS12_create(password.c_str(), "agent", key, cert, nullptr, 0, 0, 0, 0, 0));
    EXPECT_NE(pkcs12, nullptr);
    unsigned char* data = nullptr;
    const int length = i2d_PKCS12(pkcs12.get(), &data);
    std::string bytes(reinterpret_cast<char*>(data), length > 0 ? length : 0);
    OPENSSL_free(data);
    return bytes;
}

inline std::string DerText(X509* cert) {
    const auto der = certtest::DerOf(cert);
    return std::string(der.begin(), der.end());
}

}  // namespace provtest
