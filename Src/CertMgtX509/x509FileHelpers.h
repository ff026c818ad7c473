#pragma once
// Certificate files: PEM (certificate, private key, chain), DER (one
// certificate, optionally followed by a key) and PKCS#12. Stateless; any
// thread. Every operation returns 0 or one of the codes below; an output
// parameter receives a new object that the caller owns.
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "core/base/types.h"

namespace zvCertMgtX509 {

class OpenSSLFileHelpers {
public:
    typedef STACK_OF(X509) STACK_OF_X509;

    // Result codes.
    static constexpr DWORD kFileNotFound = 2;   // also: a PEM output file cannot be opened
    static constexpr DWORD kWriteFailed = 5;    // writing failed while errno was 0
    static constexpr DWORD kNoMemoryBio = 12;   // the memory BIO cannot be made
    static constexpr DWORD kEncodeFailed = 13;  // the PKCS#12 object cannot be encoded
    static constexpr DWORD kSslFailed = 14;     // OpenSSL failed to write or to parse
    static constexpr DWORD kNoObject = 22;      // no object was given
    static constexpr DWORD kOpenFailed = 77;    // the output cannot be opened while errno was 0
    static constexpr DWORD kNoBio = 0x80007;    // no BIO on the file (OpenSSL's ERR_R_BUF_LIB)

    // One "CERTIFICATE" block; "a+" with append, else "w+" (truncating).
    static DWORD exportX509ToPEMFile(const utf_string& file, X509* certificate, bool append);
    // One "CERTIFICATE" block per certificate, always appended; a null or
    // empty chain writes nothing and gives 0.
    static DWORD exportX509ChainToPEMFile(const utf_string& file, STACK_OF_X509* chain,
                                          bool append);
    // One PKCS#8 block: plain "PRIVATE KEY" for an empty password, else
    // "ENCRYPTED PRIVATE KEY" (PBES2, PBKDF2 with HMAC-SHA256, AES-256-CBC).
    // A null key writes nothing and gives 0. A new file is created 0600; a
    // symbolic link at the path is refused.
    static DWORD exportPrivateKeyToPEMFile(const utf_string& file, EVP_PKEY* key,
                                           const utf_string& password, bool append);
    // The DER of the object, truncating; a new file is created 0600 and a
    // symbolic link at the path is refused (the open's errno).
    static DWORD exportPKCS12ToFile(const utf_string& file, PKCS12* pkcs12);
    // The DER of the certificate, truncating.
    static DWORD exportX509ToDERFile(const utf_string& file, X509* certificate);

    // Reads the first certificate, then (when `key` is given) the next
    // private key, then (when `chain` is given) every further certificate,
    // in one forward pass. A key that is missing or cannot be decrypted does
    // not fail the read; outputs that get nothing keep what they held.
    static DWORD loadFromPEMfile(const utf_string& file, const utf_string& password,
                                 X509** certificate, EVP_PKEY** key, STACK_OF_X509** chain);
    // The certificate, and (when `key` is given) an unencrypted key right
    // after it; the password is not used.
    static DWORD loadFromDERfile(const utf_string& file, const utf_string& password,
                                 X509** certificate, EVP_PKEY** key);
    // Decodes the file into a PKCS#12 object made in the given library
    // context (an OSSL_LIB_CTX*, null for the default one).
    static DWORD loadFromPKCS12File(const utf_string& file, void* libraryContext, PKCS12** pkcs12);
    // Decodes and parses; any output may be null. On a parse failure (a
    // wrong password among them) every given output is set to null.
    static DWORD loadFromPKCS12File(const utf_string& file, const utf_string& password,
                                    void* libraryContext, X509** certificate, EVP_PKEY** key,
                                    STACK_OF_X509** chain);
};

}  // namespace zvCertMgtX509
