#pragma once
// Certificates and keys: duplication, signature hashes, DER conversions and
// the texts that identify a certificate (thumbprint, serial number, subject,
// issuer). Stateless; any thread. Objects returned belong to the caller.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <vector>

#include "CertMgtX509/SignAlg.h"
#include "core/base/types.h"

namespace zvCertMgtX509 {

class OpenSSLHelpers {
public:
    // Duplicates; null (with an error line) when nothing could be made.
    static X509* X509_dup(X509* certificate);
    static EVP_PKEY* EVP_PKEY_dup(EVP_PKEY* key);
    // A new stack with a duplicate of every certificate, in order; a null
    // source gives an empty stack. Null when the stack cannot be made or any
    // certificate (a null entry included) cannot be duplicated or added: a
    // chain with a hole would be taken for a shorter chain.
    static STACK_OF(X509) * STACK_X509_dup(STACK_OF(X509) * stack);

    // The digest of a signature hash; values outside 0-3 give the default
    // (SHA-384) with a warning.
    static const EVP_MD* GetAlgId(ywCertMgmt::SignAlg_t algorithm);
    static const EVP_MD* GetDefaultAlgId();
    // Bytes of the hash; -1 for values outside 0-3.
    static int GetHashSize(ywCertMgmt::SignAlg_t algorithm);
    // True, with `algorithm` set, when the certificate is signed with RSA
    // and one of the four hashes.
    static bool x509_SignAlg(X509* certificate, ywCertMgmt::SignAlg_t& algorithm);

    // Empty on failure.
    static std::vector<unsigned char> X509_to_DER(X509* certificate);
    // The key as i2d_PrivateKey encodes it (PKCS#1 for RSA).
    static std::vector<unsigned char> EVP_PKEY_to_DER(EVP_PKEY* key);
    // Null when the bytes are not a certificate (or a private key).
    static X509* DER_to_X509(const unsigned char* bytes, std::int32_t length);
    static X509* DER_to_X509(const std::vector<unsigned char>& bytes);
    static EVP_PKEY* DER_to_EVP_PKEY(const unsigned char* bytes, std::int32_t length);
    static EVP_PKEY* DER_to_EVP_PKEY(const std::vector<unsigned char>& bytes);

    // The texts are empty for a null certificate.
    // SHA-1 of the DER encoding, 40 lower-case hexadecimal digits.
    static utf_string x509_fingerprint(X509* certificate);
    // Lower-case hexadecimal, whole bytes ("01", "c0ffee"; zero is "0"); a
    // negative serial number in its two's-complement form.
    static utf_string x509_serial_number(X509* certificate);
    // The one-line name with its first "/CN=" removed: "Agent" for CN=Agent,
    // "/C=USAgent" for /C=US/CN=Agent.
    static utf_string x509_subject(X509* certificate);
    static utf_string x509_issuer(X509* certificate);
};

}  // namespace zvCertMgtX509
