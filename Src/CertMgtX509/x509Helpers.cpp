#include "CertMgtX509/x509Helpers.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>

#include <climits>
#include <cstring>
#include <locale>
#include <memory>

#include "CertMgtX509/OpenSSLOwners.h"
#include "core/logging/logsite.h"
#include "core/text/codecs.h"
#include "core/text/serial.h"

namespace zvCertMgtX509 {

namespace {

// A buffer OpenSSL allocated for an encoding; overwritten before it is
// freed, since it may hold a private key.
struct ClearFree {
    std::size_t length;
    void operator()(unsigned char* p) const noexcept { OPENSSL_clear_free(p, length); }
};

template <class Encode, class Object>
std::vector<unsigned char> EncodeToDER(Encode encode, Object* object) {
    unsigned char* buffer = nullptr;
    const int length = encode(object, &buffer);
    if (length <= 0) {
        OPENSSL_free(buffer);
        return {};
    }
    const std::unique_ptr<unsigned char, ClearFree> owner(
        buffer, ClearFree{static_cast<std::size_t>(length)});
    return std::vector<unsigned char>(buffer, buffer + length);
}

// The one-line form of a name; empty when there is none.
utf_string OneLine(X509_NAME* name) {
    if (name == nullptr) return utf_string();
    const OpenSSLMemoryFinalizer_t line(X509_NAME_oneline(name, nullptr, 0), &FreeOpenSSLMemory);
    if (line.get() == nullptr) return utf_string();
    return utf_string(static_cast<const char*>(line.get()));
}

void EraseLeadingCommonNameLabel(utf_string& text) {
    const auto cn = text.find("/CN=");
    if (cn != utf_string::npos) text.erase(cn, 4);
}

}  // namespace

X509* OpenSSLHelpers::X509_dup(X509* certificate) {
    X509* duplicate = certificate != nullptr ? ::X509_dup(certificate) : nullptr;
    if (duplicate == nullptr) YW_LOG_ERROR << "X509 certificate is not duplicated";
    return duplicate;
}

EVP_PKEY* OpenSSLHelpers::EVP_PKEY_dup(EVP_PKEY* key) {
    if (key == nullptr) {
        YW_LOG_ERROR << "attempt to duplicate empty key";
        return nullptr;
    }
    return ::EVP_PKEY_dup(key);
}

STACK_OF(X509) * OpenSSLHelpers::STACK_X509_dup(STACK_OF(X509) * stack) {
    X509StackAutoFinalizer_t duplicate(sk_X509_new_null(), &FreeX509Stack);
    if (duplicate.Get() == nullptr) {
        YW_LOG_ERROR << "STACK_OF(X509)* was not duplicated";
        return nullptr;
    }
    const int count = stack != nullptr ? sk_X509_num(stack) : 0;
    for (int i = 0; i < count; ++i) {
        X509* certificate = sk_X509_value(stack, i);
        X509* copy = certificate != nullptr ? ::X509_dup(certificate) : nullptr;
        if (copy == nullptr || sk_X509_push(duplicate.Get(), copy) <= 0) {
            X509_free(copy);
            YW_LOG_ERROR << "STACK_OF(X509)* was not duplicated";
            return nullptr;
        }
    }
    return duplicate.Detach();
}

const EVP_MD* OpenSSLHelpers::GetAlgId(ywCertMgmt::SignAlg_t algorithm) {
    switch (algorithm) {
        case ywCertMgmt::SignAlg_SHA1:
            return EVP_sha1();
        case ywCertMgmt::SignAlg_SHA256:
            return EVP_sha256();
        case ywCertMgmt::SignAlg_SHA384:
            return EVP_sha384();
        case ywCertMgmt::SignAlg_SHA512:
            return EVP_sha512();
    }
    YW_LOG_WARN << "Invalid signing alrorithm [" << static_cast<int>(algorithm)
                << ", using default";
    return GetDefaultAlgId();
}

const EVP_MD* OpenSSLHelpers::GetDefaultAlgId() {
    return GetAlgId(ywCertMgmt::DefaultSignAlg());
}

int OpenSSLHelpers::GetHashSize(ywCertMgmt::SignAlg_t algorithm) {
    switch (static_cast<unsigned>(algorithm)) {
        case ywCertMgmt::SignAlg_SHA1:
            return 20;
        case ywCertMgmt::SignAlg_SHA256:
            return 32;
        case ywCertMgmt::SignAlg_SHA384:
            return 48;
        case ywCertMgmt::SignAlg_SHA512:
            return 64;
        default:
            break;
    }
    YW_LOG_WARN << "unknown SignAlgo_t [" << static_cast<int>(algorithm) << "]";
    return -1;
}

bool OpenSSLHelpers::x509_SignAlg(X509* certificate, ywCertMgmt::SignAlg_t& algorithm) {
    if (certificate == nullptr) {
        YW_LOG_WARN << "nullptr passed.";
        return false;
    }
    const int nid = X509_get_signature_nid(certificate);
    if (nid == NID_undef) {
        YW_LOG_WARN << "X509_get_signature_nid() failed. Rejecting.";
        return false;
    }
    const char* name = OBJ_nid2ln(nid);
    if (name == nullptr) {
        YW_LOG_WARN << "OBJ_nid2ln() failed for [" << nid << "]. Rejecting.";
        return false;
    }
    YW_LOG_VERBOSE << "certificate siganture is [" << name << "]";
    static const struct {
        const char* name;
        ywCertMgmt::SignAlg_t algorithm;
    } kKnown[] = {
        {"sha256WithRSAEncryption", ywCertMgmt::SignAlg_SHA256},
        {"sha384WithRSAEncryption", ywCertMgmt::SignAlg_SHA384},
        {"sha512WithRSAEncryption", ywCertMgmt::SignAlg_SHA512},
        {"sha1WithRSA", ywCertMgmt::SignAlg_SHA1},
        {"sha1WithRSAEncryption", ywCertMgmt::SignAlg_SHA1},
    };
    for (const auto& known : kKnown) {
        if (std::strcmp(known.name, name) == 0) {
            algorithm = known.algorithm;
            return true;
        }
    }
    YW_LOG_ERROR << "unsupported signature algorithm [" << name << "]";
    return false;
}

std::vector<unsigned char> OpenSSLHelpers::X509_to_DER(X509* certificate) {
    if (certificate == nullptr) {
        YW_LOG_ERROR << "passed empty certificate. Can't convert to DER!";
        return {};
    }
    return EncodeToDER(&i2d_X509, certificate);
}

std::vector<unsigned char> OpenSSLHelpers::EVP_PKEY_to_DER(EVP_PKEY* key) {
    if (key == nullptr) {
        YW_LOG_ERROR << "passed empty private key. Can't convert to DER!";
        return {};
    }
    return EncodeToDER(&i2d_PrivateKey, key);
}

X509* OpenSSLHelpers::DER_to_X509(const unsigned char* bytes, std::int32_t length) {
    if (bytes == nullptr || length <= 0) return nullptr;
    const unsigned char* p = bytes;
    return d2i_X509(nullptr, &p, length);
}

X509* OpenSSLHelpers::DER_to_X509(const std::vector<unsigned char>& bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return nullptr;
    return DER_to_X509(bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

EVP_PKEY* OpenSSLHelpers::DER_to_EVP_PKEY(const unsigned char* bytes, std::int32_t length) {
    if (bytes == nullptr || length <= 0) return nullptr;
    const unsigned char* p = bytes;
    return d2i_AutoPrivateKey(nullptr, &p, length);
}

EVP_PKEY* OpenSSLHelpers::DER_to_EVP_PKEY(const std::vector<unsigned char>& bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return nullptr;
    return DER_to_EVP_PKEY(bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

utf_string OpenSSLHelpers::x509_fingerprint(X509* certificate) {
    if (certificate == nullptr) return utf_string();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    utf_string text;
    if (X509_digest(certificate, EVP_sha1(), digest, &length) != 1) length = 0;
    if (length != 0) text = ywCore::BytesToHexString(digest, length, false, false);
    YW_LOG_VERBOSE << "returned a length of [" << length << "] bytes, Thumbprint [" << text << "]";
    return text;
}

utf_string OpenSSLHelpers::x509_sha256_fingerprint(X509* certificate) {
    if (certificate == nullptr) return utf_string();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return utf_string();
    return ywCore::BytesToHexString(digest, length, false, false);
}

utf_string OpenSSLHelpers::x509_serial_number(X509* certificate) {
    if (certificate == nullptr) return utf_string();
    const BignumFinalizer_t number(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr),
                                   &BN_free);
    if (number.get() == nullptr) {
        YW_LOG_ERROR << "unable to convert ASN1_INTEGER to BIGNUM";
        return utf_string();
    }
    const OpenSSLTextFinalizer_t hex(BN_bn2hex(number.get()), &FreeOpenSSLText);
    if (hex.get() == nullptr) {
        YW_LOG_ERROR << "unable to convert BN to decimal string";
        return utf_string();
    }
    utf_string text(hex.get());
    const std::locale locale;
    for (char& c : text) c = std::tolower(c, locale);
    if (BN_is_negative(number.get())) text = ywCore::ConvertNegativeSerial(text);
    YW_LOG_VERBOSE << "Serial Number [" << text << "]";
    return text;
}

utf_string OpenSSLHelpers::x509_subject(X509* certificate) {
    if (certificate == nullptr) return utf_string();
    utf_string text = OneLine(X509_get_subject_name(certificate));
    YW_LOG_VERBOSE << "Subject [" << text << "]";
    EraseLeadingCommonNameLabel(text);
    return text;
}

utf_string OpenSSLHelpers::x509_issuer(X509* certificate) {
    if (certificate == nullptr) return utf_string();
    utf_string text = OneLine(X509_get_issuer_name(certificate));
    YW_LOG_VERBOSE << "Issued by [" << text << "]";
    EraseLeadingCommonNameLabel(text);
    return text;
}

}  // namespace zvCertMgtX509
