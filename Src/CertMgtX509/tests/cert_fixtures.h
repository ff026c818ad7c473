#pragma once
// Keys, certificates and files for the certificate tests, made with the
// OpenSSL API when a test first asks for them (once per test process), and
// a runner for the openssl command-line tool that checks results from the
// outside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/host/directories.h"

extern char** environ;

namespace certtest {

struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct StackFree {
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
struct Pkcs12Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct LibCtxFree {
    void operator()(OSSL_LIB_CTX* p) const { OSSL_LIB_CTX_free(p); }
};
struct ProviderUnload {
    void operator()(OSSL_PROVIDER* p) const { OSSL_PROVIDER_unload(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};

using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using StackPtr = std::unique_ptr<STACK_OF(X509), StackFree>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, Pkcs12Free>;
using LibCtxPtr = std::unique_ptr<OSSL_LIB_CTX, LibCtxFree>;
using ProviderPtr = std::unique_ptr<OSSL_PROVIDER, ProviderUnload>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

inline PkeyPtr NewRsaKey() {
    PkeyPtr key(EVP_RSA_gen(2048));
    EXPECT_NE(key, nullptr);
    return key;
}

inline PkeyPtr NewEcKey() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    EXPECT_NE(key, nullptr);
    return key;
}

// Name entries in order, e.g. {{"C", "US"}, {"CN", "Agent"}}.
using NameEntries = std::vector<std::pair<std::string, std::string>>;

struct CertOptions {
    NameEntries subject;
    // Content bytes of the serial number (big-endian); negative when set.
    std::vector<unsigned char> serial = {0x01};
    bool negativeSerial = false;
    EVP_PKEY* key = nullptr;     // the certificate's key
    EVP_PKEY* signer = nullptr;  // null: self-signed with `key`
    X509* issuer = nullptr;      // null: the subject is the issuer
    const EVP_MD* digest = EVP_sha256();
};

inline X509Ptr MakeCertificate(const CertOptions& wanted) {
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> number(
        BN_bin2bn(wanted.serial.data(), static_cast<int>(wanted.serial.size()), nullptr), &BN_free);
    BN_set_negative(number.get(), wanted.negativeSerial ? 1 : 0);
    std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> serial(
        BN_to_ASN1_INTEGER(number.get(), nullptr), &ASN1_INTEGER_free);
    X509_set_serialNumber(cert.get(), serial.get());
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
    X509_NAME* name = X509_get_subject_name(cert.get());
    for (const auto& entry : wanted.subject) {
        X509_NAME_add_entry_by_txt(name, entry.first.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(entry.second.c_str()), -1,
                                   -1, 0);
    }
    X509_set_issuer_name(cert.get(), wanted.issuer ? X509_get_subject_name(wanted.issuer) : name);
    X509_set_pubkey(cert.get(), wanted.key);
    EXPECT_GT(X509_sign(cert.get(), wanted.signer ? wanted.signer : wanted.key, wanted.digest), 0);
    return cert;
}

// The certificates most tests use, made once per process.
struct Fixtures {
    PkeyPtr caKey = NewRsaKey();
    PkeyPtr agentKey = NewRsaKey();
    PkeyPtr otherKey = NewRsaKey();
    X509Ptr ca = MakeCertificate(
        {{{"O", "Yarrowen"}, {"CN", "Yarrowen CA (A1)"}}, {0x07}, false, caKey.get()});
    // Serial number content bytes 00 C0 FF EE.
    X509Ptr agent = MakeCertificate({{{"CN", "Agent"}},
                                     {0x00, 0xC0, 0xFF, 0xEE},
                                     false,
                                     agentKey.get(),
                                     caKey.get(),
                                     ca.get()});
    X509Ptr chainOne = MakeCertificate(
        {{{"CN", "Chain One"}}, {0x11}, false, otherKey.get(), caKey.get(), ca.get()});
    X509Ptr chainTwo = MakeCertificate(
        {{{"CN", "Chain Two"}}, {0x22}, false, otherKey.get(), caKey.get(), ca.get()});
};

inline const Fixtures& Get() {
    static const Fixtures fixtures;
    return fixtures;
}

// A new reference to a fixture object, which the receiver frees.
inline X509* Ref(X509* cert) {
    X509_up_ref(cert);
    return cert;
}
inline EVP_PKEY* Ref(EVP_PKEY* key) {
    EVP_PKEY_up_ref(key);
    return key;
}

inline std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

inline std::string PemOf(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    return BioText(bio.get());
}

// An unencrypted PKCS#8 block.
inline std::string PemOf(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    return BioText(bio.get());
}

inline std::vector<unsigned char> DerOf(X509* cert) {
    unsigned char* data = nullptr;
    const int length = i2d_X509(cert, &data);
    std::vector<unsigned char> bytes(data, data + (length > 0 ? length : 0));
    OPENSSL_free(data);
    return bytes;
}

inline bool SameCertificate(X509* a, X509* b) {
    return a != nullptr && b != nullptr && X509_cmp(a, b) == 0;
}

// The PEM labels of the file, in order ("CERTIFICATE", "PRIVATE KEY", ...).
inline std::vector<std::string> PemLabels(const std::string& text) {
    std::vector<std::string> labels;
    const std::string begin = "-----BEGIN ";
    for (auto at = text.find(begin); at != std::string::npos; at = text.find(begin, at + 1)) {
        const auto end = text.find("-----", at + begin.size());
        labels.push_back(text.substr(at + begin.size(), end - at - begin.size()));
    }
    return labels;
}

inline mode_t ModeOf(const std::string& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// A library context with only the named provider loaded.
struct LibraryContext {
    explicit LibraryContext(const char* provider)
        : context(OSSL_LIB_CTX_new()), loaded(OSSL_PROVIDER_load(context.get(), provider)) {
        EXPECT_NE(loaded, nullptr);
    }
    LibCtxPtr context;
    ProviderPtr loaded;
};

// The openssl command-line tool, run without a shell.
struct ToolResult {
    int exitCode = -1;
    std::string output;  // standard output and standard error
};

inline bool HaveOpenSSLTool() {
    return !zv::directories::FindExecutableInPath("openssl").empty();
}

inline ToolResult RunOpenSSL(const std::vector<std::string>& args) {
    ToolResult result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;
    std::vector<std::string> all = {"openssl"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : all) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned == 0) {
        char buffer[4096];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) != 0;) {
            if (n > 0)
                result.output.append(buffer, static_cast<std::size_t>(n));
            else if (errno != EINTR)
                break;
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(fds[0]);
    return result;
}

#define SKIP_WITHOUT_OPENSSL_TOOL()                                                      \
    if (!::certtest::HaveOpenSSLTool()) {                                                \
        GTEST_SKIP() << "the openssl command-line tool is not installed; check skipped"; \
    }

}  // namespace certtest
