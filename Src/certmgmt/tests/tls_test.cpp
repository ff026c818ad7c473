// The TLS helpers of the certificate routines: certificates and keys into
// TLS contexts, the legacy retry, the cipher line, and the verdict on the
// certificates a peer presents (exact pin, or OpenSSL's verdict with a
// trust anchor and the peer's name). They live in the OpenSSL library but
// take certificate contexts, so their tests sit here.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <cctype>
#include <string>

#include "CertMgtX509/common_ssl.h"
#include "CertMgtX509/x509Helpers.h"
#include "log_capture.h"
#include "text_holder.h"
#include "tls_support.h"

namespace {

using zvCertMgtX509::common_ssl;
using zvCertMgtX509::x509SslHelper_t;
namespace ssl = boost::asio::ssl;

class TlsTest : public zvtest::FreshLogCaptureTest {
protected:
    // The server presents the certificate with its key.
    static void Present(ssl::context& server, X509* certificate, EVP_PKEY* key) {
        const auto context = tlstest::ContextOf(certificate, key);
        ASSERT_EQ(common_ssl::loadCertificate(server, context), 0);
        ASSERT_EQ(common_ssl::loadPrivateKey(server, context), 0);
    }
    // The client judges every presented certificate by the pin.
    static void Pin(ssl::context& client, const std::string& thumbprint) {
        client.set_verify_mode(ssl::verify_peer);
        client.set_verify_callback([thumbprint](bool preverified, ssl::verify_context& context) {
            return common_ssl::VerifyPeerCaThumbprint(preverified, context, thumbprint);
        });
    }
};

// A self-signed certificate whose common name is the host name.
struct HostCertificate {
    explicit HostCertificate(const std::string& host, const EVP_MD* digest = EVP_sha256())
        : key(certtest::NewRsaKey()),
          certificate(certtest::MakeCertificate(
              {{{"CN", host}}, {0x42}, false, key.get(), nullptr, nullptr, digest})) {}
    certtest::PkeyPtr key;
    certtest::X509Ptr certificate;
};

TEST_F(TlsTest, HandshakeVerdicts) {
    const auto& f = certtest::Get();
    const HostCertificate server("server.test");
    const HostCertificate stranger("server.test");
    const std::string caPin = zvCertMgtX509::OpenSSLHelpers::x509_fingerprint(f.ca.get());
    const struct {
        const char* name;
        X509* presented;
        EVP_PKEY* key;
        std::string pin;
        X509* anchor;      // trusted through loadPeerCertificate
        const char* host;  // checked through SetPeerNameVerification
        bool accepted;
    } cases[] = {
        {"the pinned CA itself", f.ca.get(), f.caKey.get(), caPin, nullptr, nullptr, true},
        {"pin upper case", f.ca.get(), f.caKey.get(),
         [&] {
             std::string upper = caPin;
             for (char& c : upper)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return upper;
         }(),
         nullptr, nullptr, true},
        {"another certificate", stranger.certificate.get(), stranger.key.get(), caPin, nullptr,
         nullptr, false},
        {"a leaf of the pinned CA", f.agent.get(), f.agentKey.get(), caPin, nullptr, nullptr,
         false},
        {"no pin, anchored, name matches", server.certificate.get(), server.key.get(), "",
         server.certificate.get(), "server.test", true},
        {"no pin, no anchor", server.certificate.get(), server.key.get(), "", nullptr,
         "server.test", false},
        {"no pin, anchored, other name", server.certificate.get(), server.key.get(), "",
         server.certificate.get(), "other.test", false},
        {"no pin, other certificate", stranger.certificate.get(), stranger.key.get(), "",
         server.certificate.get(), "server.test", false},
    };
    for (const auto& c : cases) {
        ssl::context serverContext(ssl::context::tls_server);
        ssl::context clientContext(ssl::context::tls_client);
        Present(serverContext, c.presented, c.key);
        Pin(clientContext, c.pin);
        if (c.anchor != nullptr) {
            ASSERT_EQ(common_ssl::loadPeerCertificate(clientContext,
                                                      tlstest::ContextOf(c.anchor, nullptr)),
                      0);
        }
        tlstest::SessionPair pair(clientContext.native_handle(), serverContext.native_handle());
        if (c.host != nullptr) {
            ASSERT_EQ(common_ssl::SetPeerNameVerification(pair.client.get(), c.host), 0);
        }
        EXPECT_EQ(pair.Handshake(), c.accepted) << c.name;
        ERR_clear_error();
    }
}

TEST_F(TlsTest, ThumbprintCheckRows) {
    const auto& f = certtest::Get();
    const x509SslHelper_t helper(f.ca.get());
    const std::string pin = helper.thumbprint;
    std::string spaced;
    for (std::size_t i = 0; i < pin.size(); i += 2) spaced += (i ? " " : "") + pin.substr(i, 2);
    const struct {
        const char* name;
        X509* certificate;
        bool preverified;
        std::string expected;
        bool decision;
    } cases[] = {
        {"pin matches, not preverified", f.ca.get(), false, pin, true},
        {"pin with spaces", f.ca.get(), true, spaced, false},
        {"pin of another certificate", f.agent.get(), true, pin, false},
        {"no pin, preverified", f.agent.get(), true, "", true},
        {"no pin, not preverified", f.agent.get(), false, "", false},
        {"no certificate", nullptr, true, "", false},
    };
    for (const auto& c : cases) {
        zvtest::ClearLog();
        const x509SslHelper_t step(c.certificate);
        EXPECT_EQ(common_ssl::VerifyCaThumbprint(c.preverified, step, c.expected), c.decision)
            << c.name;
        if (c.certificate == nullptr) {
            EXPECT_TRUE(zvtest::AnyLogContains(
                "X509_STORE_CTX_get_current_cert failed to return valid certificate"));
            continue;
        }
        const std::string line = "verifying [" + step.GetSubject() + "], preverified [" +
                                 (c.preverified ? "1" : "0") + "], CA thumbprint [" +
                                 step.thumbprint + "], returns [" + (c.decision ? "1" : "0") +
                                 "], expected CA thumbprint [" + c.expected + "]";
        const auto lines = zvtest::LinesContaining(line);
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].level, c.decision ? ywCore::logger::verbose : ywCore::logger::warning)
            << c.name;
    }
    EXPECT_EQ(pin.size(), 40u);
}

TEST_F(TlsTest, PeerNameVerificationTakesHostsAndAddresses) {
    ssl::context context(ssl::context::tls_client);
    const struct {
        const char* host;
        HRESULT result;
        const char* name;  // what the session checks
        const char* ip;
    } cases[] = {
        {"server.test", 0, "server.test", nullptr},
        {"127.0.0.1", 0, nullptr, "127.0.0.1"},
        {"[::1]", 0, nullptr, "0:0:0:0:0:0:0:1"},
        {"::1", 0, nullptr, "0:0:0:0:0:0:0:1"},
        {"", 9, nullptr, nullptr},
        {"[]", 9, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        zvtest::ClearLog();
        const tlstest::SslPtr session(SSL_new(context.native_handle()));
        EXPECT_EQ(common_ssl::SetPeerNameVerification(session.get(), c.host), c.result) << c.host;
        X509_VERIFY_PARAM* parameters = SSL_get0_param(session.get());
        const char* host = X509_VERIFY_PARAM_get0_host(parameters, 0);
        EXPECT_STREQ(host, c.name) << c.host;
        char* ip = X509_VERIFY_PARAM_get1_ip_asc(parameters);
        EXPECT_STREQ(ip, c.ip) << c.host;
        OPENSSL_free(ip);
        if (c.result == 0) {
            EXPECT_TRUE(
                zvtest::AnyLogContains("verifying peer name [" + std::string(c.host) + "]"));
        } else {
            const auto lines = zvtest::LinesContaining("failed to set peer name verification [" +
                                                       std::string(c.host) + "] : ");
            ASSERT_EQ(lines.size(), 1u) << c.host;
            EXPECT_EQ(lines[0].level, ywCore::logger::error);
        }
    }
    EXPECT_EQ(common_ssl::SetPeerNameVerification(nullptr, "server.test"), 9);
}

TEST_F(TlsTest, CipherLine) {
    const HostCertificate server("server.test");
    ssl::context serverContext(ssl::context::tls_server);
    ssl::context clientContext(ssl::context::tls_client);
    Present(serverContext, server.certificate.get(), server.key.get());
    tlstest::SessionPair pair(clientContext.native_handle(), serverContext.native_handle());
    ASSERT_TRUE(pair.Handshake());

    zvtest::ClearLog();
    EXPECT_TRUE(common_ssl::LogCipher(ywCore::logger::info, pair.client.get(), "my handler"));
    const auto lines = zvtest::LinesContaining("handshake info : cipher name [");
    ASSERT_EQ(lines.size(), 1u);
    const std::string cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(pair.client.get()));
    EXPECT_EQ(lines[0].site, "my handler");
    EXPECT_EQ(lines[0].level, ywCore::logger::info);
    EXPECT_EQ(lines[0].text.rfind("handshake info : cipher name [" + cipher +
                                      "], cipher version [TLSv1.3], description [" + cipher,
                                  0),
              0u)
        << lines[0].text;
    EXPECT_EQ(lines[0].text.find('\n'), std::string::npos);
    EXPECT_EQ(lines[0].text.back(), ']');

    // Without a prefix the line is headed by the operation itself; the
    // getter form hands on.
    zvtest::ClearLog();
    EXPECT_TRUE(common_ssl::LogCipher(
        ywCore::logger::verbose, [&] { return pair.server.get(); }, nullptr));
    const auto own = zvtest::LinesContaining("handshake info : cipher name [");
    ASSERT_EQ(own.size(), 1u);
    EXPECT_NE(own[0].site.find("LogCipher"), std::string::npos) << own[0].site;

    // A session without a cipher, a getter without a session, a suppressed
    // level, an empty getter.
    const tlstest::SslPtr fresh(SSL_new(clientContext.native_handle()));
    EXPECT_FALSE(common_ssl::LogCipher(ywCore::logger::info, fresh.get(), "x"));
    EXPECT_TRUE(zvtest::AnyLogContains("cipher is NULL"));
    EXPECT_FALSE(common_ssl::LogCipher(
        ywCore::logger::info, [] { return static_cast<SSL*>(nullptr); }, "x"));
    EXPECT_TRUE(zvtest::AnyLogContains("SSL getter failed to return valid SSL* object."));
    ywCore::logger::instance()->set_log_levels(ywCore::logger::error);
    EXPECT_FALSE(common_ssl::LogCipher(ywCore::logger::info, pair.client.get(), "x"));
    EXPECT_THROW(common_ssl::LogCipher(ywCore::logger::error, std::function<SSL*()>(), "x"),
                 std::bad_function_call);
}

TEST_F(TlsTest, LoadFailures) {
    const auto& f = certtest::Get();
    const certtest::PkeyPtr ec = certtest::NewEcKey();
    const ywCertMgmt::CertificateContext empty(std::make_shared<certtest::TextHolder>());
    const struct {
        const char* name;
        ywCertMgmt::CertificateContext context;
        HRESULT certificate;
        HRESULT key;
        const char* logged;
    } cases[] = {
        {"own key", tlstest::ContextOf(f.agent.get(), f.agentKey.get()), 0, 0,
         "added Agent private key"},
        // OpenSSL refuses a key of another RSA certificate already when the
        // key is set.
        {"key of another RSA certificate", tlstest::ContextOf(f.agent.get(), f.otherKey.get()), 0,
         9, "SSL_CTX_use_PrivateKey failed: "},
        {"EC key", tlstest::ContextOf(f.agent.get(), ec.get()), 0, 9,
         "private key verification failed: "},
        {"no key", tlstest::ContextOf(f.agent.get(), nullptr), 0, 9,
         "PEM_read_bio_PrivateKey failed: "},
        {"no certificate", empty, 9, 9, "certificate from Windows CA is not added to SSL store : "},
    };
    for (const auto& c : cases) {
        zvtest::ClearLog();
        ssl::context context(ssl::context::tls_server);
        EXPECT_EQ(common_ssl::loadCertificate(context, c.context), c.certificate) << c.name;
        if (c.certificate != 0) {
            EXPECT_EQ(SSL_CTX_get0_certificate(context.native_handle()), nullptr) << c.name;
        }
        EXPECT_EQ(common_ssl::loadPrivateKey(context, c.context), c.key) << c.name;
        const auto lines = zvtest::LinesContaining(c.logged);
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].level, c.key == 0 ? ywCore::logger::info : ywCore::logger::error)
            << c.name;
    }
    ssl::context context(ssl::context::tls_client);
    EXPECT_EQ(common_ssl::loadPeerCertificate(context, empty), 9);
    const auto lines = zvtest::LinesContaining("failed to retrieve peer certificate");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "failed to retrieve peer certificate");
}

// Refuses every certificate signature digest whatever the level.
int RefuseCaDigests(const SSL*, const SSL_CTX*, int op, int, int, void*, void*) {
    return (op & ~SSL_SECOP_PEER) == SSL_SECOP_CA_MD ? 0 : 1;
}

TEST_F(TlsTest, LegacyCertificatesLoadAtALowerLevelOnly) {
    const auto& f = certtest::Get();
    // Signed by the CA: OpenSSL does not check the digest of a self-signed
    // certificate's signature.
    const certtest::X509Ptr sha1 = certtest::MakeCertificate({{{"CN", "Legacy"}},
                                                              {0x51},
                                                              false,
                                                              f.agentKey.get(),
                                                              f.caKey.get(),
                                                              f.ca.get(),
                                                              EVP_sha1()});
    const certtest::PkeyPtr weakKey(EVP_RSA_gen(1024));
    const certtest::X509Ptr weak = certtest::MakeCertificate(
        {{{"CN", "Weak"}}, {0x52}, false, weakKey.get(), f.caKey.get(), f.ca.get()});
    const struct {
        const char* name;
        X509* certificate;
        bool refuseCaDigests;
        HRESULT result;
        bool retried;
        int levelAfter;
    } cases[] = {
        {"SHA-1 leaf", sha1.get(), false, 0, true, 0},
        {"key too small", weak.get(), false, 9, false, 2},
        {"retry refused as well", sha1.get(), true, 9, true, 2},
    };
    for (const auto& c : cases) {
        zvtest::ClearLog();
        ssl::context context(ssl::context::tls_client);
        SSL_CTX* native = context.native_handle();
        SSL_CTX_set_security_level(native, 2);
        ASSERT_EQ(SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION), 1);
        if (c.refuseCaDigests) SSL_CTX_set_security_callback(native, &RefuseCaDigests);

        EXPECT_EQ(common_ssl::loadCertificate(context, tlstest::ContextOf(c.certificate, nullptr)),
                  c.result)
            << c.name;
        EXPECT_EQ(SSL_CTX_get_security_level(native), c.levelAfter) << c.name;
        EXPECT_EQ(SSL_CTX_get_min_proto_version(native), TLS1_2_VERSION) << c.name;
        const auto warnings = zvtest::LinesContaining(
            ", assuming legacy certificate, retrying with decreased SECLEVEL");
        ASSERT_EQ(warnings.size(), c.retried ? 1u : 0u) << c.name;
        if (c.retried) {
            EXPECT_EQ(warnings[0].level, ywCore::logger::warning);
            EXPECT_EQ(warnings[0].text.rfind("SSL_CTX_use_certificate failed: ", 0), 0u);
        }
        EXPECT_EQ(zvtest::AnyLogContains("failed to add certificate to SSL store : "),
                  c.result != 0)
            << c.name;
    }
}

}  // namespace
