#pragma once
// Certificates and keys: duplication, signature hashes, DER conversions,
// the texts that identify a certificate (thumbprint, serial number, subject,
// issuer), and the generation of keys, certificates and PKCS#12 structures.
// Stateless; any thread. Objects returned belong to the caller.
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdint>
#include <vector>

#include "CertMgtX509/SignAlg.h"
#include "core/base/types.h"

namespace ywCore {
class securestring;
}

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
    // SHA-256 of the DER encoding, 64 lower-case hexadecimal digits: the
    // fingerprint shown to an operator who decides whether to trust a peer.
    static utf_string x509_sha256_fingerprint(X509* certificate);
    // Lower-case hexadecimal, whole bytes ("01", "c0ffee"; zero is "0"); a
    // negative serial number in its two's-complement form.
    static utf_string x509_serial_number(X509* certificate);
    // The one-line name with its first "/CN=" removed: "Agent" for CN=Agent,
    // "/C=USAgent" for /C=US/CN=Agent.
    static utf_string x509_subject(X509* certificate);
    static utf_string x509_issuer(X509* certificate);

    // Generation. Every failure is logged at error level and thrown as
    // w32_exception 6.
    //
    // A new RSA key pair (public exponent 65537); fewer than kMinRsaKeyBits
    // bits are refused ("GenerateRSAKey() failed.").
    static EVP_PKEY* GenerateRSAKey(int bits);
    // A random positive number of that many bits whose top bit is set.
    static ASN1_INTEGER* GenerateSerialNumber(int bits);
    // A version 3 certificate without extensions: a random 64-bit serial
    // number, valid from now for 14,610 days, issuer and subject each one
    // common name (the first "CN=" of each text is dropped), signed with the
    // digest by the issuer key, or by `key` itself when there is none.
    static X509* GenerateX509(EVP_PKEY* key, const utf_string& issuer, const utf_string& subject,
                              EVP_PKEY* issuerKey, const EVP_MD* digest);
    // Key, certificate and optional chain under the friendly name and
    // password; the certificates encrypted with pbeWithSHA1And3-KeyTripleDES-CBC,
    // the key and the MAC with the library's defaults. The structure is
    // parsed back once to prove that it opens.
    static PKCS12* CreatePKCS12(X509* certificate, EVP_PKEY* key, const utf_string& friendlyName,
                                STACK_OF(X509) * chain, const ywCore::securestring& password);
    // A new key of `bits` and its certificate, packed by CreatePKCS12.
    static PKCS12* GeneratePKCS12(const utf_string& issuer, const utf_string& subject,
                                  const utf_string& friendlyName, STACK_OF(X509) * chain,
                                  EVP_PKEY* issuerKey, int bits,
                                  const ywCore::securestring& password, const EVP_MD* digest);
};

}  // namespace zvCertMgtX509
