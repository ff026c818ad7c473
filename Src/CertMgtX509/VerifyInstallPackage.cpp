#include "CertMgtX509/VerifyInstallPackage.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/path.hpp>
#include <cctype>
#include <cerrno>
#include <memory>
#include <sstream>
#include <vector>

#include "core/host/FileTrust.h"
#include "core/host/UniqueFd.h"
#include "core/host/directories.h"
#include "core/logging/logsite.h"
#include "core/security/hash.h"
#include "core/text/codecs.h"

namespace {

struct BioFree {
    void operator()(BIO* p) const noexcept { BIO_free(p); }
};
struct X509Free {
    void operator()(X509* p) const noexcept { X509_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
struct EncodeCtxFree {
    void operator()(EVP_ENCODE_CTX* p) const noexcept { EVP_ENCODE_CTX_free(p); }
};

constexpr std::size_t kReadChunk = 65536;

// Feeds the whole regular file open on the descriptor, from its start, to
// the sink in chunks; empty, or why it could not be read.
template <class Sink>
utf_string ReadDescriptorChunks(int fd, Sink sink) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return "is not a regular file";
    std::vector<unsigned char> chunk(kReadChunk);
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return "cannot be read";
        if (n == 0) return {};
        if (!sink(chunk.data(), static_cast<std::size_t>(n))) return "cannot be read";
        offset += n;
    }
}

// Opens the file for reading without following a link and without blocking
// on a pipe or a device; why it cannot be when it is not open.
ywCore::UniqueFd OpenRegularFile(const utf_string& path, utf_string& reason) {
    ywCore::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) reason = errno == ELOOP ? "is not a regular file" : "cannot be read";
    return fd;
}

// The same for a file named by its path.
template <class Sink>
utf_string ReadFileChunks(const utf_string& path, Sink sink) {
    utf_string reason;
    const ywCore::UniqueFd fd = OpenRegularFile(path, reason);
    return fd ? ReadDescriptorChunks(fd.get(), sink) : reason;
}

bool IsSha256Text(const utf_string& text) {
    if (text.size() != 64) return false;
    for (unsigned char c : text) {
        if (!std::isxdigit(c)) return false;
    }
    return true;
}

// Decodes standard Base64 (line breaks allowed); false for anything else.
bool DecodeBase64(const utf_string& text, std::vector<unsigned char>& bytes) {
    std::unique_ptr<EVP_ENCODE_CTX, EncodeCtxFree> ctx(EVP_ENCODE_CTX_new());
    if (!ctx || text.empty()) return false;
    EVP_DecodeInit(ctx.get());
    bytes.assign(text.size() / 4 * 3 + 3, 0);
    int written = 0;
    if (EVP_DecodeUpdate(ctx.get(), bytes.data(), &written,
                         reinterpret_cast<const unsigned char*>(text.data()),
                         static_cast<int>(text.size())) < 0) {
        return false;
    }
    int last = 0;
    if (EVP_DecodeFinal(ctx.get(), bytes.data() + written, &last) < 0) return false;
    bytes.resize(static_cast<std::size_t>(written + last));
    return !bytes.empty();
}

// The signer's public key, from a certificate file that only root or the
// agent's user can have written; null (with the reason) otherwise.
std::unique_ptr<EVP_PKEY, PkeyFree> LoadSignerKey(const utf_string& path, utf_string& reason) {
    ywCore::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        reason = "signer certificate [" + path + "] cannot be read";
        return nullptr;
    }
    if (!ywCore::IsTrustedOwnerAndMode(info)) {
        reason = "signer certificate [" + path + "], untrusted owner [" +
                 std::to_string(info.st_uid) + "] or mode [" + ywCore::OctalMode(info.st_mode) +
                 "]";
        return nullptr;
    }
    std::vector<unsigned char> pem;
    const bool read = ReadFileChunks(path, [&pem](const unsigned char* data, std::size_t n) {
                          pem.insert(pem.end(), data, data + n);
                          return pem.size() <= 1024 * 1024;
                      }).empty();
    std::unique_ptr<BIO, BioFree> bio(
        read ? BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())) : nullptr);
    std::unique_ptr<X509, X509Free> certificate(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    std::unique_ptr<EVP_PKEY, PkeyFree> key(certificate ? X509_get_pubkey(certificate.get())
                                                        : nullptr);
    if (!key) reason = "signer certificate [" + path + "] holds no usable certificate";
    return key;
}

utf_string HexText(const std::vector<unsigned char>& bytes) {
    return ywCore::BytesToHexString(bytes.data(), bytes.size(), false, false);
}

bool VerifySignature(int packageFd, const utf_string& signatureText, const utf_string& signerPath,
                     const zv::crypt::ossl::Provider& provider, utf_string& reason,
                     utf_string& sha256) {
    std::vector<unsigned char> signature;
    if (!DecodeBase64(signatureText, signature)) {
        reason = "signature is not Base64";
        return false;
    }
    const auto key = LoadSignerKey(signerPath, reason);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
        reason = "signature verification cannot start";
        return false;
    }
    auto hash = zv::crypt::ossl::Hash::sha256(provider);
    const utf_string unread =
        ReadDescriptorChunks(packageFd, [&ctx, &hash](const unsigned char* data, std::size_t n) {
            hash->update(data, n);
            return EVP_DigestVerifyUpdate(ctx.get(), data, n) == 1;
        });
    if (!unread.empty()) {
        reason = "package " + unread;
        return false;
    }
    if (EVP_DigestVerifyFinal(ctx.get(), signature.data(), signature.size()) != 1) {
        reason = "signature does not match";
        return false;
    }
    sha256 = HexText(hash->get());
    return true;
}

// Whether the supplied digest text names the SHA-256 (hex) of the bytes
// read; compared in constant time.
bool DigestMatches(const utf_string& digestText, const utf_string& actualHex, utf_string& reason) {
    if (!IsSha256Text(digestText)) {
        reason = "sha256 is not 64 hex digits";
        return false;
    }
    std::vector<unsigned char> expected;
    std::vector<unsigned char> actual;
    ywCore::HexStringToBytes(digestText, expected);
    ywCore::HexStringToBytes(actualHex, actual);
    if (expected.size() != actual.size() ||
        CRYPTO_memcmp(expected.data(), actual.data(), actual.size()) != 0) {
        reason = "sha256 does not match";
        return false;
    }
    return true;
}

// The SHA-256 (hex) of the package's bytes, read once; empty with the
// reason when it cannot be read.
utf_string HashPackage(int packageFd, const zv::crypt::ossl::Provider& provider,
                       utf_string& reason) {
    auto hash = zv::crypt::ossl::Hash::sha256(provider);
    const utf_string unread =
        ReadDescriptorChunks(packageFd, [&hash](const unsigned char* data, std::size_t n) {
            hash->update(data, n);
            return true;
        });
    if (!unread.empty()) {
        reason = "package " + unread;
        return {};
    }
    return HexText(hash->get());
}

}  // namespace

InstallPackageVerdict_t VerifyInstallPackage(const utf_string& packagePath,
                                             const InstallPackageChecks_t& checks,
                                             const zv::crypt::ossl::Provider& provider) {
    utf_string unopened;
    const ywCore::UniqueFd fd = OpenRegularFile(packagePath, unopened);
    if (!fd) {
        InstallPackageVerdict_t verdict;
        verdict.reason = "package " + unopened;
        return verdict;
    }
    return VerifyInstallPackage(fd.get(), checks, provider);
}

InstallPackageVerdict_t VerifyInstallPackage(int packageFd, const InstallPackageChecks_t& checks,
                                             const zv::crypt::ossl::Provider& provider) {
    InstallPackageVerdict_t verdict;
    bool signatureVerified = false;
    bool digestVerified = false;
    utf_string sha256;
    if (!checks.signature.empty()) {
        if (!VerifySignature(packageFd, checks.signature, checks.signerCertificatePath, provider,
                             verdict.reason, sha256)) {
            return verdict;
        }
        signatureVerified = true;
    }
    if (!checks.sha256.empty()) {
        // The package is read once: with a signature, the digest is checked
        // against the bytes the signature covered, so both checks and the
        // digest handed on speak of the same bytes.
        if (!IsSha256Text(checks.sha256)) {
            verdict.reason = "sha256 is not 64 hex digits";
            return verdict;
        }
        if (!signatureVerified) {
            sha256 = HashPackage(packageFd, provider, verdict.reason);
            if (sha256.empty()) return verdict;
        }
        if (!DigestMatches(checks.sha256, sha256, verdict.reason)) return verdict;
        digestVerified = true;
    }
    if (signatureVerified) {
        verdict.verified = true;
        verdict.reason = "signature verified";
    } else if (digestVerified && checks.authenticatedChannel) {
        verdict.verified = true;
        verdict.reason = "sha256 verified";
    } else if (digestVerified) {
        verdict.reason = "sha256 alone came over a channel that is not authenticated";
    } else {
        verdict.reason = "neither signature nor sha256 was supplied";
    }
    if (verdict.verified) verdict.sha256 = sha256;
    return verdict;
}

utf_string DefaultInstallSignerPath() {
    return (boost::filesystem::path(zv::directories::GetProgramDirectory()) /
            kInstallSignerFileName)
        .string();
}

utf_string AgentInstallSignerPath() {
    const utf_string agentProgram = zv::GetEnvironmentVariable("zviagent_path");
    if (agentProgram.empty()) return {};
    return (boost::filesystem::path(agentProgram).parent_path() / kInstallSignerFileName).string();
}
