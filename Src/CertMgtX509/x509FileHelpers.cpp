#include "CertMgtX509/x509FileHelpers.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "CertMgtX509/OpenSSLOwners.h"
#include "CertMgtX509/common_ssl.h"
#include "core/host/UniqueFd.h"
#include "core/logging/logsite.h"

namespace zvCertMgtX509 {

static_assert(OpenSSLFileHelpers::kNoBio == static_cast<DWORD>(ERR_R_BUF_LIB),
              "the BIO failure code is OpenSSL's buffer library reason");

namespace {

// The working copy of a password that OpenSSL reads; overwritten with zeros
// before it is released.
class PasswordCopy {
public:
    explicit PasswordCopy(const utf_string& password) : m_bytes(password.begin(), password.end()) {
        m_bytes.push_back('\0');
    }
    ~PasswordCopy() { OPENSSL_cleanse(m_bytes.data(), m_bytes.size()); }
    PasswordCopy(const PasswordCopy&) = delete;
    PasswordCopy& operator=(const PasswordCopy&) = delete;

    char* data() noexcept { return m_bytes.data(); }
    std::size_t length() const noexcept { return m_bytes.size() - 1; }

private:
    std::vector<char> m_bytes;
};

// The check before every load: a file that is not there gives 2; any other
// failure of the query throws boost::filesystem::filesystem_error.
// How much of a PEM file is looked through for a key block; a larger file
// is read as before, key and all.
constexpr std::size_t kMaxPemPeekBytes = 1024 * 1024;

bool FileExists(const utf_string& file) {
    if (boost::filesystem::status(file).type() != boost::filesystem::file_not_found) return true;
    YW_LOG_ERROR << "file not found [" << file << "]";
    return false;
}

// Whether the rest of the file BIO holds a PEM private-key block ("PRIVATE
// KEY", "RSA PRIVATE KEY", "ENCRYPTED PRIVATE KEY" and the like); the BIO is
// put back where it was.
bool HoldsPrivateKeyBlock(BIO* bio) {
    const long at = BIO_tell(bio);
    if (at < 0) return true;
    std::string rest;
    char buffer[4096];
    int got = 0;
    while (rest.size() < kMaxPemPeekBytes && (got = BIO_read(bio, buffer, sizeof(buffer))) > 0) {
        rest.append(buffer, static_cast<std::size_t>(got));
    }
    BIO_seek(bio, at);
    // Too large to look through: read as before, key and all.
    if (rest.size() >= kMaxPemPeekBytes) return true;
    return rest.find("PRIVATE KEY-----") != std::string::npos;
}

// Writes everything; 0, or errno (5 when errno is 0).
DWORD WriteAll(int fd, const unsigned char* data, std::size_t length) {
    while (length > 0) {
        errno = 0;
        const ssize_t written = ::write(fd, data, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            return errno != 0 ? static_cast<DWORD>(errno) : OpenSSLFileHelpers::kWriteFailed;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return 0;
}

// Opens a file that will hold a private key: a new file gets 0600, an
// existing one keeps its mode, a symbolic link is refused.
int OpenKeyFile(const utf_string& file, bool append, bool readable) {
    int flags = O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    flags |= readable ? O_RDWR : O_WRONLY;
    return ::open(file.c_str(), flags, 0600);
}

}  // namespace

DWORD OpenSSLFileHelpers::exportX509ToPEMFile(const utf_string& file, X509* certificate,
                                              bool append) {
    if (certificate == nullptr) {
        YW_LOG_ERROR << "can't export empty X509 certificate to [" << file << "]";
        return kNoObject;
    }
    // "e": close-on-exec.
    StdioFile stream(std::fopen(file.c_str(), append ? "a+e" : "w+e"));
    if (!stream) {
        const int error = errno;
        YW_LOG_ERROR << "failed to open file [" << file << "], errno [" << error << "]";
        return kFileNotFound;
    }
    if (PEM_write_X509(stream.get(), certificate) < 1) {
        const utf_string sslError = common_ssl::GetSslErrorText();
        YW_LOG_ERROR << "PEM_write_X509() failed, SSLERROR [" << sslError << "]";
        return kSslFailed;
    }
    if (stream.close() != 0) {
        const int error = errno;
        YW_LOG_ERROR << "failed to close file [" << file << "], errno [" << error << "]";
        return kSslFailed;
    }
    YW_LOG_INFO << "file [" << file << "], return [" << 0 << "]";
    return 0;
}

DWORD OpenSSLFileHelpers::exportX509ChainToPEMFile(const utf_string& file, STACK_OF_X509* chain,
                                                   bool /*append: the chain always follows*/) {
    if (chain == nullptr) {
        YW_LOG_ERROR << "can't export CA chain (STACK_OF_X509*) to [" << file << "]";
        return 0;
    }
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        const DWORD result = exportX509ToPEMFile(file, sk_X509_value(chain, i), true);
        if (result != 0) return result;
    }
    return 0;
}

DWORD OpenSSLFileHelpers::exportPrivateKeyToPEMFile(const utf_string& file, EVP_PKEY* key,
                                                    const utf_string& password, bool append) {
    if (key == nullptr) {
        YW_LOG_ERROR << "can't export empty EVP_PKEY key to [" << file << "]";
        return 0;
    }
    ywCore::UniqueFd fd(OpenKeyFile(file, append, true));
    StdioFile stream(fd ? ::fdopen(fd.get(), append ? "a+" : "w+") : nullptr);
    if (!stream) {
        const int error = errno;
        YW_LOG_ERROR << "failed to open file [" << file << "], errno [" << error << "]";
        return kFileNotFound;
    }
    fd.release();  // the stream owns the descriptor now

    PasswordCopy secret(password);
    int written = 0;
    if (secret.length() <= static_cast<std::size_t>(INT_MAX)) {
        // The password is handed over directly: no callback, never a prompt.
        const bool encrypt = secret.length() != 0;
        written = PEM_write_PrivateKey(
            stream.get(), key, encrypt ? EVP_aes_256_cbc() : nullptr,
            encrypt ? reinterpret_cast<unsigned char*>(secret.data()) : nullptr,
            static_cast<int>(secret.length()), nullptr, nullptr);
    }
    if (written < 1) {
        const utf_string sslError = common_ssl::GetSslErrorText();
        YW_LOG_ERROR << "PEM_write_PrivateKey() failed, SSLERROR [" << sslError << "]";
        return kSslFailed;
    }
    if (stream.close() != 0) {
        const int error = errno;
        YW_LOG_ERROR << "failed to close file [" << file << "], errno [" << error << "]";
        return kSslFailed;
    }
    YW_LOG_INFO << "file [" << file << "], return [" << 0 << "]";
    return 0;
}

DWORD OpenSSLFileHelpers::exportPKCS12ToFile(const utf_string& file, PKCS12* pkcs12) {
    if (pkcs12 == nullptr) {
        YW_LOG_ERROR << "can't export empty PKCS12 certificate to [" << file << "]";
        return kNoObject;
    }
    const BioFinalizer_t memory(BIO_new(BIO_s_mem()), &BIO_free);
    if (memory.get() == nullptr) {
        const utf_string sslError = common_ssl::GetSslErrorText();
        YW_LOG_ERROR << "BIO_new() failed, OpenSSL error [" << sslError << "]";
        return kNoMemoryBio;
    }
    if (i2d_PKCS12_bio(memory.get(), pkcs12) <= 0) {
        const utf_string sslError = common_ssl::GetSslErrorText();
        YW_LOG_ERROR << "i2d_PKCS12_bio() failed, OpenSSL error [" << sslError << "]";
        return kEncodeFailed;
    }
    (void)BIO_flush(memory.get());
    BUF_MEM* buffer = nullptr;
    BIO_get_mem_ptr(memory.get(), &buffer);

    errno = 0;
    ywCore::UniqueFd fd(OpenKeyFile(file, false, false));
    if (!fd) {
        const DWORD result = errno != 0 ? static_cast<DWORD>(errno) : kOpenFailed;
        YW_LOG_WARN << "open file (" << file << ") failed. Error Code: 0x" << std::hex << result;
        return result;
    }
    DWORD result =
        WriteAll(fd.get(), reinterpret_cast<const unsigned char*>(buffer->data), buffer->length);
    if (result == 0 && fd.close() != 0) {
        result = errno != 0 ? static_cast<DWORD>(errno) : kWriteFailed;
    }
    if (result != 0) {
        YW_LOG_WARN << "write file (" << file << ") failed. Error Code: 0x" << std::hex << result;
        return result;
    }
    return 0;
}

DWORD OpenSSLFileHelpers::exportX509ToDERFile(const utf_string& file, X509* certificate) {
    if (certificate == nullptr) {
        YW_LOG_ERROR << "can't export empty X509 certificate to [" << file << "]";
        return kNoObject;
    }
    // "e": close-on-exec.
    const BioFinalizer_t bio(BIO_new_file(file.c_str(), "wbe"), &BIO_free);
    if (bio.get() == nullptr) {
        const utf_string sslError = common_ssl::GetSslErrorText();
        YW_LOG_ERROR << "failed to create BIO, SSLERROR [" << sslError << "]";
        return kNoBio;
    }
    // The stream is closed here rather than by the BIO, so that the result
    // of the close is seen.
    std::FILE* raw = nullptr;
    BIO_get_fp(bio.get(), &raw);
    BIO_set_close(bio.get(), BIO_NOCLOSE);
    StdioFile stream(raw);

    if (i2d_X509_bio(bio.get(), certificate) < 1) {
        const utf_string sslError = common_ssl::GetSslErrorText();
        YW_LOG_ERROR << "i2d_X509_fp() failed, SSLERROR [" << sslError << "]";
        return kSslFailed;
    }
    int error = 0;
    if (BIO_flush(bio.get()) <= 0) {
        error = errno;
        ERR_clear_error();
    } else if (stream.close() != 0) {
        error = errno;
    }
    if (error != 0) {
        YW_LOG_ERROR << "failed to close file [" << file << "], errno [" << error << "]";
        return kSslFailed;
    }
    YW_LOG_INFO << "file [" << file << "], return [" << 0 << "]";
    return 0;
}

DWORD OpenSSLFileHelpers::loadFromPEMfile(const utf_string& file, const utf_string& password,
                                          X509** certificate, EVP_PKEY** key,
                                          STACK_OF_X509** chain) {
    if (certificate == nullptr) {
        YW_LOG_ERROR << "no certificate output given for [" << file << "]";
        return kNoObject;
    }
    if (!FileExists(file)) return kFileNotFound;
    const BioFinalizer_t bio(BIO_new_file(file.c_str(), "rbe"), &BIO_free);
    if (bio.get() == nullptr) {
        const utf_string sslError = common_ssl::GetSslErrorText();
        YW_LOG_ERROR << "failed to create BIO, SSLERROR [" << sslError << "]";
        return kNoBio;
    }
    // Certificates are never encrypted; the empty pass phrase keeps OpenSSL
    // from ever prompting.
    char noPassword[] = "";
    X509AutoFinalizer_t first(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, noPassword),
                              &X509_free);
    if (first.Get() == nullptr) {
        const utf_string sslError = common_ssl::GetSslErrorText();
        YW_LOG_ERROR << "unable to parse certificate in memory"
                     << ", SSLERROR [" << sslError << "]";
        return kSslFailed;
    }

    PasswordCopy secret(password);
    // A file that holds no key (a CA certificate's) is read for its
    // certificate only: that is no failure. A key that is there and cannot
    // be read is one.
    // The reader looks for the key all the same: it passes over the blocks
    // before it, which then never reach the chain.
    const bool keyBlock = key != nullptr && HoldsPrivateKeyBlock(bio.get());
    EvpPkeyAutoFinalizer_t privateKey(
        key != nullptr ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, secret.data())
                       : nullptr,
        &EVP_PKEY_free);
    if (key != nullptr && privateKey.Get() == nullptr) {
        const utf_string sslError = common_ssl::GetSslErrorText();
        if (keyBlock) {
            YW_LOG_ERROR << "error decrypting private key file."
                         << ", SSLERROR [" << sslError << "]";
        } else {
            YW_LOG_VERBOSE << "file [" << file << "] holds no private key";
        }
    }

    std::optional<X509StackAutoFinalizer_t> further;
    if (chain != nullptr) {
        while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, secret.data())) {
            X509AutoFinalizer_t owner(next, &X509_free);
            if (!further) further.emplace(sk_X509_new_null(), &FreeX509Stack);
            if (further->Get() != nullptr && sk_X509_push(further->Get(), next) > 0) {
                owner.Detach();
            }
        }
        // At the end of the file this is the expected end-of-data error.
        const unsigned long firstError = ERR_get_error();
        const utf_string sslError = common_ssl::GetSslErrorText();
        YW_LOG_VERBOSE << "error [" << firstError << "], sslError [" << sslError << "]";
    }

    YW_LOG_INFO << "file [" << file << "], return [" << 0 << "]";
    *certificate = first.Detach();
    if (key != nullptr && privateKey.Get() != nullptr) *key = privateKey.Detach();
    if (further && further->Get() != nullptr && sk_X509_num(further->Get()) > 0) {
        *chain = further->Detach();
    }
    return 0;
}

DWORD OpenSSLFileHelpers::loadFromDERfile(const utf_string& file, const utf_string& /*password*/,
                                          X509** certificate, EVP_PKEY** key) {
    if (certificate == nullptr) {
        YW_LOG_ERROR << "no certificate output given for [" << file << "]";
        return kNoObject;
    }
    if (!FileExists(file)) return kFileNotFound;
    const BioFinalizer_t bio(BIO_new_file(file.c_str(), "rbe"), &BIO_free);
    if (bio.get() == nullptr) {
        const utf_string sslError = common_ssl::GetSslErrorText();
        YW_LOG_ERROR << "failed to create BIO, SSLERROR [" << sslError << "]";
        return kNoBio;
    }
    X509AutoFinalizer_t first(d2i_X509_bio(bio.get(), nullptr), &X509_free);
    if (first.Get() == nullptr) {
        const utf_string sslError = common_ssl::GetSslErrorText();
        YW_LOG_ERROR << "unable to parse certificate in memory"
                     << ", SSLERROR [" << sslError << "]";
        return kSslFailed;
    }
    EvpPkeyAutoFinalizer_t privateKey(
        key != nullptr ? d2i_PrivateKey_bio(bio.get(), nullptr) : nullptr, &EVP_PKEY_free);
    if (key != nullptr) {
        const unsigned long firstError = ERR_get_error();
        const utf_string sslError = common_ssl::GetSslErrorText();
        YW_LOG_VERBOSE << "error [" << firstError << "], sslError [" << sslError << "]";
    }
    YW_LOG_INFO << "file [" << file << "], return [" << 0 << "]";
    *certificate = first.Detach();
    if (key != nullptr && privateKey.Get() != nullptr) *key = privateKey.Detach();
    return 0;
}

DWORD OpenSSLFileHelpers::loadFromPKCS12File(const utf_string& file, void* libraryContext,
                                             PKCS12** pkcs12) {
    if (pkcs12 == nullptr) {
        YW_LOG_ERROR << "no PKCS#12 output given for [" << file << "]";
        return kNoObject;
    }
    if (!FileExists(file)) return kFileNotFound;
    const BioFinalizer_t bio(BIO_new_file(file.c_str(), "rbe"), &BIO_free);
    if (bio.get() == nullptr) {
        const utf_string sslError = common_ssl::GetSslErrorText();
        YW_LOG_ERROR << "failed to create BIO, SSLERROR [" << sslError << "]";
        return kNoBio;
    }
    // Made in the caller's library context, so that parsing it later (the
    // MAC check, the decryption) runs under the providers loaded there.
    Pkcs12AutoFinalizer_t object(
        PKCS12_init_ex(NID_pkcs7_data, static_cast<OSSL_LIB_CTX*>(libraryContext), nullptr),
        &PKCS12_free);
    if (object.Get() == nullptr) {
        const utf_string sslError = common_ssl::GetSslErrorText();
        YW_LOG_ERROR << "error initializing PKCS#12 object [" << file << "], context ["
                     << libraryContext << "], SSLERROR [" << sslError << "]";
        return kSslFailed;
    }
    PKCS12* decoded = object.Get();
    if (d2i_PKCS12_bio(bio.get(), &decoded) == nullptr) {
        // A failed decode frees the object it was decoding into.
        if (decoded == nullptr) object.Detach();
        const utf_string sslError = common_ssl::GetSslErrorText();
        YW_LOG_ERROR << "error reading PKCS#12 file [" << file << "], SSLERROR [" << sslError
                     << "]";
        return kSslFailed;
    }
    YW_LOG_INFO << "file [" << file << "], return [" << 0 << "]";
    *pkcs12 = object.Detach();
    return 0;
}

DWORD OpenSSLFileHelpers::loadFromPKCS12File(const utf_string& file, const utf_string& password,
                                             void* libraryContext, X509** certificate,
                                             EVP_PKEY** key, STACK_OF_X509** chain) {
    PKCS12* decoded = nullptr;
    const DWORD loaded = loadFromPKCS12File(file, libraryContext, &decoded);
    if (loaded != 0) {
        const utf_string sslError = common_ssl::GetSslErrorText();
        YW_LOG_ERROR << "error loading PKCS#12 certificate from file [" << file << "], SSLERROR ["
                     << sslError << "]";
        return loaded;
    }
    const Pkcs12Finalizer_t object(decoded, &PKCS12_free);

    EVP_PKEY* parsedKey = nullptr;
    X509* parsedCertificate = nullptr;
    STACK_OF(X509)* parsedChain = nullptr;
    const int parsed =
        PKCS12_parse(object.get(), password.c_str(), key != nullptr ? &parsedKey : nullptr,
                     certificate != nullptr ? &parsedCertificate : nullptr,
                     chain != nullptr ? &parsedChain : nullptr);
    EvpPkeyAutoFinalizer_t keyOwner(parsedKey, &EVP_PKEY_free);
    X509AutoFinalizer_t certificateOwner(parsedCertificate, &X509_free);
    X509StackAutoFinalizer_t chainOwner(parsedChain, &FreeX509Stack);
    if (parsed != 1) {
        if (key != nullptr) *key = nullptr;
        if (certificate != nullptr) *certificate = nullptr;
        if (chain != nullptr) *chain = nullptr;
        const utf_string sslError = common_ssl::GetSslErrorText();
        YW_LOG_ERROR << "error parsing PKCS#12 file [" << file << "], SSLERROR [" << sslError
                     << "]";
        return kSslFailed;
    }
    YW_LOG_INFO << "file [" << file << "], return [" << 0 << "]";
    if (key != nullptr) *key = keyOwner.Detach();
    if (certificate != nullptr) *certificate = certificateOwner.Detach();
    if (chain != nullptr) *chain = chainOwner.Detach();
    return 0;
}

}  // namespace zvCertMgtX509
