#include "CertMgtX509/RsaEncryptDecrypt.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <exception>
#include <sstream>

#include "CertMgtX509/OpenSSLOwners.h"
#include "CertMgtX509/common_ssl.h"
#include "CertMgtX509/x509FileHelpers.h"
#include "CertMgtX509/x509Helpers.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "core/text/codecs.h"

namespace zvCertMgtX509 {

namespace {

constexpr DWORD kRsaFailure = 6;
constexpr std::int32_t kPkcs1Padding = RSA_PKCS1_PADDING;       // 1
constexpr std::int32_t kNoPadding = RSA_NO_PADDING;             // 3
constexpr std::int32_t kOaepPadding = RSA_PKCS1_OAEP_PADDING;   // 4
constexpr std::int32_t kPkcs1Overhead = 11;

[[noreturn]] void Throw(const utf_string& text) {
    throw w32_exception(text, kRsaFailure);
}

using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Zeroes a buffer of clear text when it goes, unless it was handed on.
class ClearOnExit {
public:
    explicit ClearOnExit(std::vector<unsigned char>& bytes) noexcept : m_bytes(&bytes) {}
    ~ClearOnExit() {
        if (m_bytes != nullptr) Clear(*m_bytes);
    }
    ClearOnExit(const ClearOnExit&) = delete;
    ClearOnExit& operator=(const ClearOnExit&) = delete;
    void Release() noexcept { m_bytes = nullptr; }

    // The whole allocation, not only the bytes in use.
    static void Clear(std::vector<unsigned char>& bytes) noexcept {
        bytes.resize(bytes.capacity());
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
        bytes.clear();
    }

private:
    std::vector<unsigned char>* m_bytes;
};

// An RSA key of the certificate or the private key; RSA-PSS counts as RSA.
bool IsRsa(EVP_PKEY* key) {
    return key != nullptr && (EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_is_a(key, "RSA-PSS"));
}

std::int32_t KeySize(EVP_PKEY* key) {
    return key != nullptr ? EVP_PKEY_get_size(key) : 0;
}

}  // namespace

RsaEncryptDecrypt::RsaEncryptDecrypt(const utf_string& file, const utf_string& password) {
    m_padding = kPkcs1Padding;
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    const DWORD result =
        OpenSSLFileHelpers::loadFromPEMfile(file, password, &certificate, &key, nullptr);
    const ywCertMgmt::AutoCertContext_X509_t certificateOwner(certificate);
    const ywCertMgmt::Auto_EVP_PKEY_t keyOwner(key);
    if (result != 0) {
        const utf_string text = "failed to load file [" + file + "] as PEM certificate.";
        YW_LOG_ERROR << text;
        Throw(text);
    }
    Init(certificateOwner, keyOwner);
}

RsaEncryptDecrypt::RsaEncryptDecrypt(const ywCertMgmt::AutoCertContext_X509_t& certificate,
                                     const ywCertMgmt::Auto_EVP_PKEY_t& key) {
    m_padding = kPkcs1Padding;
    Init(certificate, key);
}

RsaEncryptDecrypt::~RsaEncryptDecrypt() {
    m_privateKey.reset();
    m_publicKey.reset();
}

void RsaEncryptDecrypt::Init(const ywCertMgmt::AutoCertContext_X509_t& certificate,
                             const ywCertMgmt::Auto_EVP_PKEY_t& key) {
    KeyPtr publicKey(certificate ? X509_get_pubkey(certificate.get()) : nullptr, KeyFree());
    KeyPtr privateKey;
    if (key && EVP_PKEY_up_ref(key.get()) == 1) privateKey.reset(key.get(), KeyFree());
    if (!IsRsa(publicKey.get()) || !IsRsa(privateKey.get())) {
        // The error OpenSSL gives for a key of another type.
        if ((publicKey && !IsRsa(publicKey.get())) || (privateKey && !IsRsa(privateKey.get()))) {
            ERR_raise(ERR_LIB_EVP, EVP_R_EXPECTING_AN_RSA_KEY);
        }
        const utf_string text =
            "failed to load certfiicate, SSLERROR [" + common_ssl::GetSslErrorText() + "]";
        YW_LOG_ERROR << text;
        Throw(text);
    }
    if (!OpenSSLHelpers::x509_SignAlg(certificate.get(), m_signAlg)) {
        YW_LOG_ERROR << "failed to get certificate signature.";
        Throw("failed to get certificate signature.");
    }
    m_publicKey = std::move(publicKey);
    m_privateKey = std::move(privateKey);
    YW_LOG_INFO << " public key: length [" << KeySize(m_publicKey.get()) << "] bytes,"
                << " private key: length [" << KeySize(m_privateKey.get()) << "] bytes";
}

void RsaEncryptDecrypt::SetRsaPadding(std::int32_t padding) {
    // No padding is refused: RSA without padding is deterministic and leaks
    // equal plain texts.
    if (padding == kPkcs1Padding || padding == kOaepPadding) {
        m_padding = padding;
        YW_LOG_VERBOSE << "RSA padding changed to [" << padding << "]";
        return;
    }
    YW_LOG_WARN << "can't change RSA padding to [" << padding << "]";
}

std::int32_t RsaEncryptDecrypt::GetMaxChunkSize(EVP_PKEY* key) const {
    const std::int32_t size = KeySize(key);
    switch (m_padding) {
        case kPkcs1Padding:
            return size - kPkcs1Overhead;
        case kOaepPadding:
            return size - 2 * OpenSSLHelpers::GetHashSize(m_signAlg) - 2;
        case kNoPadding:
            return size;
        default:
            break;
    }
    Throw("unknown padding");
}

std::vector<unsigned char> RsaEncryptDecrypt::EncryptChunk(
    const std::vector<unsigned char>& chunk) const {
    return EncryptBlock(chunk.data(), chunk.size());
}

std::vector<unsigned char> RsaEncryptDecrypt::EncryptBlock(const unsigned char* data,
                                                           std::size_t size) const {
    std::vector<unsigned char> output(static_cast<std::size_t>(KeySize(m_publicKey.get())));
    std::size_t length = output.size();
    PkeyCtxPtr context(EVP_PKEY_CTX_new(m_publicKey.get(), nullptr), &EVP_PKEY_CTX_free);
    if (!context || EVP_PKEY_encrypt_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), m_padding) <= 0 ||
        EVP_PKEY_encrypt(context.get(), output.data(), &length, data, size) <= 0) {
        std::ostringstream text;
        text << "error ecrypting buf of size [" << size << "], SSLERROR ["
             << common_ssl::GetSslErrorText() << "]";
        YW_LOG_ERROR << text.str();
        Throw(text.str());
    }
    output.resize(length);
    return output;
}

std::vector<unsigned char> RsaEncryptDecrypt::EncryptBytes(
    const std::vector<unsigned char>& input) const {
    const std::int32_t chunk = GetMaxChunkSize(m_publicKey.get());
    YW_LOG_VERBOSE << "chunk size [" << chunk << "]";
    if (chunk <= 0) {
        std::ostringstream text;
        text << "key too small for padding [" << m_padding << "]";
        YW_LOG_ERROR << text.str();
        Throw(text.str());
    }
    std::vector<unsigned char> result;
    for (std::size_t at = 0; at < input.size();) {
        const std::size_t take = std::min(static_cast<std::size_t>(chunk), input.size() - at);
        const std::vector<unsigned char> block = EncryptBlock(input.data() + at, take);
        result.insert(result.end(), block.begin(), block.end());
        at += take;
    }
    return result;
}

std::vector<unsigned char> RsaEncryptDecrypt::DecryptChunk(
    const std::vector<unsigned char>& chunk) const {
    if (chunk.empty()) {
        YW_LOG_ERROR << "can't decrypt empty data";
        return {};
    }
    std::vector<unsigned char> buffer(static_cast<std::size_t>(KeySize(m_privateKey.get())));
    ClearOnExit clear(buffer);
    std::size_t length = buffer.size();
    // Every block is exactly the key size. OpenSSL reads a shorter one as a
    // smaller number, which now and then passes the padding check and gives
    // bytes that were never encrypted.
    const bool wholeBlock = chunk.size() == buffer.size();
    if (!wholeBlock) {
        ERR_raise(ERR_LIB_RSA, chunk.size() < buffer.size() ? RSA_R_DATA_TOO_SMALL_FOR_KEY_SIZE
                                                            : RSA_R_DATA_GREATER_THAN_MOD_LEN);
    }
    PkeyCtxPtr context(wholeBlock ? EVP_PKEY_CTX_new(m_privateKey.get(), nullptr) : nullptr,
                       &EVP_PKEY_CTX_free);
    bool ready = context && EVP_PKEY_decrypt_init(context.get()) > 0 &&
                 EVP_PKEY_CTX_set_rsa_padding(context.get(), m_padding) > 0;
    if (ready && m_padding == kPkcs1Padding) {
        // Libraries that answer a wrong key with random bytes instead of an
        // error are told not to; older ones do not know the setting and
        // report the error anyway.
        ERR_set_mark();
        EVP_PKEY_CTX_ctrl_str(context.get(), "rsa_pkcs1_implicit_rejection", "0");
        ERR_pop_to_mark();
    }
    if (!ready ||
        EVP_PKEY_decrypt(context.get(), buffer.data(), &length, chunk.data(), chunk.size()) <= 0) {
        std::ostringstream text;
        text << "error decrypting block of size [" << chunk.size() << "], SSLERROR ["
             << common_ssl::GetSslErrorText() << "]";
        YW_LOG_ERROR << text.str();
        Throw(text.str());
    }
    if (length != buffer.size()) {
        YW_LOG_VERBOSE << "decrypted chunk size: rc=[" << length << "], max size ["
                       << buffer.size() << "]";
        OPENSSL_cleanse(buffer.data() + length, buffer.size() - length);
        buffer.resize(length);
    }
    clear.Release();
    return buffer;
}

std::vector<unsigned char> RsaEncryptDecrypt::DecryptBytes(
    const std::vector<unsigned char>& input) const {
    const std::size_t chunk = static_cast<std::size_t>(KeySize(m_publicKey.get()));
    std::vector<unsigned char> result;
    // Room for all of it at once: a reallocation would leave clear text
    // behind in the freed memory.
    result.reserve(input.size());
    ClearOnExit clear(result);
    for (std::size_t at = 0; at < input.size();) {
        const std::size_t take = std::min(chunk, input.size() - at);
        std::vector<unsigned char> block =
            DecryptChunk(std::vector<unsigned char>(input.begin() + static_cast<std::ptrdiff_t>(at),
                                                    input.begin() +
                                                        static_cast<std::ptrdiff_t>(at + take)));
        result.insert(result.end(), block.begin(), block.end());
        ClearOnExit::Clear(block);
        at += take;
    }
    clear.Release();
    return result;
}

utf_string RsaEncryptDecrypt::EncryptToBase64Text(const utf_string& text) const {
    std::vector<unsigned char> bytes(text.begin(), text.end());
    ClearOnExit clear(bytes);
    return ywCore::Base64Encode(EncryptBytes(bytes), false);
}

utf_string RsaEncryptDecrypt::DecryptBase64Text(const utf_string& text) const {
    std::vector<unsigned char> cipher;
    try {
        cipher = ywCore::Base64Decode(text);
    } catch (const std::exception& e) {
        YW_LOG_ERROR << "failed to decode Base64 text: " << e.what();
        return utf_string();
    }
    std::vector<unsigned char> plain;
    try {
        plain = DecryptBytes(cipher);
    } catch (const std::exception&) {
        // The failed block has been logged.
        return utf_string();
    }
    ClearOnExit clear(plain);
    return utf_string(plain.begin(), plain.end());
}

}  // namespace zvCertMgtX509
