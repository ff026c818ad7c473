// Generation of RSA keys, serial numbers, certificates and PKCS#12
// structures (members of OpenSSLHelpers).
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <sstream>
#include <vector>

#include "CertMgtX509/Limits.h"
#include "CertMgtX509/OpenSSLOwners.h"
#include "CertMgtX509/common_ssl.h"
#include "CertMgtX509/x509Helpers.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "core/security/securestring.h"

namespace zvCertMgtX509 {

namespace {

constexpr DWORD kGenerationFailed = 6;
constexpr int kVersion3 = 2;
constexpr int kSerialNumberBits = 64;
// Forty years of 365.25 days.
constexpr long kValiditySeconds = 1262304000L;

// The message of a failed OpenSSL step: the words, the queued errors, "]".
utf_string SslFailure(const char* words) {
    return utf_string(words) + common_ssl::GetSslErrorText() + "]";
}

[[noreturn]] void ThrowGenerationFailure(const utf_string& text) {
    throw w32_exception(text, kGenerationFailed);
}

void EraseFirstCommonNameLabel(utf_string& text) {
    const auto at = text.find("CN=");
    if (at != utf_string::npos) text.erase(at, 3);
}

// A name of one common-name entry, entered as UTF-8.
X509NameFinalizer_t CommonName(const utf_string& text) {
    X509NameFinalizer_t name(X509_NAME_new(), &X509_NAME_free);
    utf_string failure;
    if (name.get() == nullptr) {
        failure = SslFailure("X509_NAME_new() failed, SSLERROR [");
    } else if (X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(text.c_str()),
                                          static_cast<int>(text.size()), -1, 0) != 1) {
        failure = SslFailure("X509_NAME_add_entry_by_txt() failed, SSLERROR [");
    }
    if (!failure.empty()) {
        YW_LOG_ERROR << failure;
        ThrowGenerationFailure(failure);
    }
    return name;
}

// The working copy of a password that OpenSSL reads; zeroed on release.
class ClearPassword {
public:
    explicit ClearPassword(const ywCore::securestring& password) : m_secure(password) {
        const utf_string& text = m_secure.decrypted().str();
        // Room for the terminator first: growing the buffer afterwards would
        // free a copy of the password without zeroing it.
        m_bytes.reserve(text.size() + 1);
        m_bytes.assign(text.begin(), text.end());
        m_bytes.push_back('\0');
        m_secure.wipe();
    }
    ~ClearPassword() { OPENSSL_cleanse(m_bytes.data(), m_bytes.size()); }
    ClearPassword(const ClearPassword&) = delete;
    ClearPassword& operator=(const ClearPassword&) = delete;
    const char* c_str() const noexcept { return m_bytes.data(); }

private:
    ywCore::securestring m_secure;
    std::vector<char> m_bytes;
};

}  // namespace

EVP_PKEY* OpenSSLHelpers::GenerateRSAKey(int bits) {
    if (bits <= 0) {
        YW_LOG_ERROR << "Number of bits should be valid unsigned integer value (bits > 0)";
        ThrowGenerationFailure("GenerateRSAKey() failed.");
    }
    if (bits < kMinRsaKeyBits) {
        YW_LOG_ERROR << "Number of bits [" << bits << "] is below the minimum [" << kMinRsaKeyBits
                     << "]";
        ThrowGenerationFailure("GenerateRSAKey() failed.");
    }
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
    if (key == nullptr) {
        const utf_string failure = SslFailure("EVP_PKEY_Q_keygen() failed, SSLERROR [");
        YW_LOG_ERROR << failure;
        ThrowGenerationFailure("GenerateRSAKey() failed.");
    }
    return key;
}

ASN1_INTEGER* OpenSSLHelpers::GenerateSerialNumber(int bits) {
    const BignumFinalizer_t number(BN_new(), &BN_free);
    if (number.get() == nullptr) {
        const utf_string errors = common_ssl::GetSslErrorText();
        YW_LOG_ERROR << "BN_new() failed, error [" << errors << "]";
        ThrowGenerationFailure("Unable to create BIGNUM structure.");
    }
    if (BN_rand(number.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1) {
        const utf_string errors = common_ssl::GetSslErrorText();
        YW_LOG_ERROR << "BN_rand() failed, error [" << errors << "]";
        ThrowGenerationFailure("BN_rand() failed.");
    }
    ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(number.get(), nullptr);
    if (serial == nullptr) {
        const utf_string errors = common_ssl::GetSslErrorText();
        YW_LOG_ERROR << "BN_to_ASN1_INTEGER() failed, error [" << errors << "]";
        ThrowGenerationFailure("BN_to_ASN1_INTEGER() failed.");
    }
    return serial;
}

X509* OpenSSLHelpers::GenerateX509(EVP_PKEY* key, const utf_string& issuer,
                                   const utf_string& subject, EVP_PKEY* issuerKey,
                                   const EVP_MD* digest) {
    // Logs and throws the failure of one step.
    const auto fail = [](const utf_string& failure) {
        YW_LOG_ERROR << failure;
        ThrowGenerationFailure(failure);
    };
    X509AutoFinalizer_t certificate(X509_new(), &X509_free);
    X509* x = certificate.Get();
    if (x == nullptr) fail(SslFailure("X509_new() failed, SSLERROR ["));
    if (X509_set_version(x, kVersion3) != 1) {
        fail(SslFailure("X509_set_version() failed, SSLERROR ["));
    }
    {
        const Asn1IntegerFinalizer_t serial(GenerateSerialNumber(kSerialNumberBits),
                                            &ASN1_INTEGER_free);
        if (X509_set_serialNumber(x, serial.get()) != 1) {
            fail(SslFailure("X509_set_serialNumber() failed, SSLERROR ["));
        }
    }
    if (X509_set_pubkey(x, key) != 1) fail(SslFailure("X509_set_pubkey() failed, SSLERROR ["));
    if (X509_gmtime_adj(X509_getm_notBefore(x), 0) == nullptr) {
        fail(SslFailure("X509_gmtime_adj(X509_get_notBefore) failed, SSLERROR ["));
    }
    if (X509_gmtime_adj(X509_getm_notAfter(x), kValiditySeconds) == nullptr) {
        fail(SslFailure("X509_gmtime_adj(X509_get_notAfter) failed, SSLERROR ["));
    }
    utf_string issuerText = issuer;
    utf_string subjectText = subject;
    EraseFirstCommonNameLabel(issuerText);
    EraseFirstCommonNameLabel(subjectText);
    {
        const X509NameFinalizer_t name = CommonName(issuerText);
        if (X509_set_issuer_name(x, name.get()) != 1) {
            fail(SslFailure("X509_set_issuer_name() failed, SSLERROR ["));
        }
    }
    {
        const X509NameFinalizer_t name = CommonName(subjectText);
        if (X509_set_subject_name(x, name.get()) != 1) {
            fail(SslFailure("X509_set_subject_name() failed, SSLERROR ["));
        }
    }
    EVP_PKEY* signer = issuerKey != nullptr ? issuerKey : key;
    if (X509_sign(x, signer, digest) == 0) fail(SslFailure("X509_sign() failed, SSLERROR ["));
    if (X509_verify(x, signer) != 1) fail(SslFailure("error while verifying certificate ["));
    return certificate.Detach();
}

PKCS12* OpenSSLHelpers::CreatePKCS12(X509* certificate, EVP_PKEY* key,
                                     const utf_string& friendlyName, STACK_OF(X509) * chain,
                                     const ywCore::securestring& password) {
    const ClearPassword clear(password);
    const utf_string name = friendlyName;
    Pkcs12AutoFinalizer_t pkcs12(PKCS12_create(clear.c_str(), name.c_str(), key, certificate, chain,
                                               0, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 0, 0, 0),
                                 &PKCS12_free);
    if (pkcs12.Get() == nullptr) {
        std::ostringstream text;
        text << "PKCS12_create() failed, SSLERROR [" << common_ssl::GetSslErrorText()
             << "], friendlyName [" << name << "], subject [" << x509_subject(certificate)
             << "], issuer [" << x509_issuer(certificate) << "]";
        YW_LOG_ERROR << text.str();
        ThrowGenerationFailure(text.str());
    }
    EVP_PKEY* parsedKey = nullptr;
    X509* parsedCertificate = nullptr;
    STACK_OF(X509)* parsedChain = nullptr;
    const int parsed =
        PKCS12_parse(pkcs12.Get(), clear.c_str(), &parsedKey, &parsedCertificate, &parsedChain);
    // They only prove that the structure opens.
    EVP_PKEY_free(parsedKey);
    X509_free(parsedCertificate);
    FreeX509Stack(parsedChain);
    if (parsed != 1) {
        const utf_string failure = SslFailure("error parsing PKCS#12, SSLERROR [");
        YW_LOG_ERROR << failure;
        ThrowGenerationFailure(failure);
    }
    return pkcs12.Detach();
}

PKCS12* OpenSSLHelpers::GeneratePKCS12(const utf_string& issuer, const utf_string& subject,
                                       const utf_string& friendlyName, STACK_OF(X509) * chain,
                                       EVP_PKEY* issuerKey, int bits,
                                       const ywCore::securestring& password, const EVP_MD* digest) {
    const EvpPkeyFinalizer_t key(GenerateRSAKey(bits), &EVP_PKEY_free);
    const X509Finalizer_t certificate(GenerateX509(key.get(), issuer, subject, issuerKey, digest),
                                      &X509_free);
    return CreatePKCS12(certificate.get(), key.get(), friendlyName, chain, password);
}

}  // namespace zvCertMgtX509
