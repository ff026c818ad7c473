// The TLS context builders: the protocol range and options a context gets,
// the errors of bad settings, and what the built contexts accept in real
// handshakes (memory BIO pairs, no sockets).
#include "Provision.Client.Lib/tls/SslContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "CertMgtX509/tests/cert_fixtures.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "certmgmt/tests/tls_support.h"

namespace {

using namespace ProvisionClientLib;

const char* const kDefaultCiphers = "TLSv1.2+FIPS:kRSA+FIPS:!eNULL:!aNULL";

// A context of our own making for the peer side of a handshake: a TLS
// protocol range, a cipher list, and a certificate with its key when given.
struct Peer {
    Peer(bool server, int minVersion, int maxVersion, const char* ciphers = "ALL:@SECLEVEL=0")
        : context(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method())) {
        SSL_CTX_set_min_proto_version(context.get(), minVersion);
        SSL_CTX_set_max_proto_version(context.get(), maxVersion);
        SSL_CTX_set_cipher_list(context.get(), ciphers);
        SSL_CTX_set_security_level(context.get(), 0);
    }
    void Present(X509* certificate, EVP_PKEY* key) {
        SSL_CTX_use_certificate(context.get(), certificate);
        SSL_CTX_use_PrivateKey(context.get(), key);
    }
    struct Free {
        void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
    };
    std::unique_ptr<SSL_CTX, Free> context;
};

void Present(boost::asio::ssl::context& context, X509* certificate, EVP_PKEY* key) {
    ASSERT_EQ(SSL_CTX_use_certificate(context.native_handle(), certificate), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(context.native_handle(), key), 1);
}

void Trust(SSL_CTX* context, X509* anchor) {
    ASSERT_EQ(X509_STORE_add_cert(SSL_CTX_get_cert_store(context), anchor), 1);
}

std::string ThrownText(const std::function<void()>& build) {
    try {
        build();
    } catch (const zv::connection::exception& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

TEST(SslContextTest, ProtocolTextSetsTheRangeAndTheOptionWord) {
    const struct {
        const char* protocol;
        int minVersion;
        std::uint64_t options;
    } cases[] = {
        {"tls10", TLS1_VERSION, 0xA2000850},   {"tls11", TLS1_1_VERSION, 0xA6000850},
        {"tls12", TLS1_2_VERSION, 0xB6000850}, {"TLS12", TLS1_2_VERSION, 0xB6000850},
        {"Tls11", TLS1_1_VERSION, 0xA6000850},
    };
    for (const auto& c : cases) {
        for (const bool client : {true, false}) {
            const SslContextPtr context = client
                                              ? MakeClientSslContext(c.protocol, kDefaultCiphers)
                                              : MakeServerSslContext(c.protocol, kDefaultCiphers);
            SSL_CTX* native = context->native_handle();
            EXPECT_EQ(SSL_CTX_get_min_proto_version(native), c.minVersion) << c.protocol;
            EXPECT_EQ(SSL_CTX_get_max_proto_version(native), TLS1_2_VERSION) << c.protocol;
            const std::uint64_t options = SSL_CTX_get_options(native);
            EXPECT_EQ(options & 0xB6000850, c.options) << c.protocol;
            EXPECT_EQ((options & SSL_OP_CIPHER_SERVER_PREFERENCE) != 0, client) << c.protocol;
            const int mode = SSL_CTX_get_verify_mode(native);
            EXPECT_EQ(mode,
                      client ? SSL_VERIFY_PEER : SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT)
                << c.protocol;
        }
    }
}

TEST(SslContextTest, BadSettingsThrowTheirTexts) {
    for (const char* protocol : {"tls13", "", "ssl3", "tls1"}) {
        EXPECT_EQ(ThrownText([&] { MakeClientSslContext(protocol, kDefaultCiphers); }),
                  "Unsupported TLS version: " + std::string(protocol) + "!");
        EXPECT_EQ(ThrownText([&] { MakeServerSslContext(protocol, kDefaultCiphers); }),
                  "Unsupported TLS version: " + std::string(protocol) + "!");
    }
    const std::string text = ThrownText([] { MakeClientSslContext("tls12", "NO-SUCH-CIPHER"); });
    EXPECT_EQ(text.rfind("Failed to set cipher list: NO-SUCH-CIPHER! error:", 0), 0u) << text;
    EXPECT_NE(text.find("no cipher match"), std::string::npos) << text;
    // The failure's error was taken off the queue for the message.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(SslContextTest, SettingsFormsUseTheSettingsTexts) {
    const OpenSSLSettings settings("TLS11", "NO-SUCH-CIPHER");
    EXPECT_EQ(settings.GetSecureProtocolMethod(), "TLS11");
    EXPECT_EQ(settings.GetCipherList(), "NO-SUCH-CIPHER");
    EXPECT_EQ(ThrownText([&] {
                  MakeClientSslContext(settings);
              }).rfind("Failed to set cipher list: NO-SUCH-CIPHER! ", 0),
              0u);
    EXPECT_EQ(ThrownText([&] { MakeServerSslContext(OpenSSLSettings("tls13", "ALL")); }),
              "Unsupported TLS version: tls13!");
    const SslContextPtr context = MakeServerSslContext(OpenSSLSettings("tls11", "ALL"));
    EXPECT_EQ(SSL_CTX_get_min_proto_version(context->native_handle()), TLS1_1_VERSION);
}

TEST(SslContextTest, ExecuterHoldsTheSettingsItWasGiven) {
    auto& executer = *ProvisionTaskExecuter::instance();
    const OpenSSLSettings defaults = executer.GetOpenSSLSettings();
    EXPECT_EQ(defaults.GetSecureProtocolMethod(), "tls12");
    EXPECT_EQ(defaults.GetCipherList(), kDefaultCiphers);
    executer.SetOpenSSLSettings(OpenSSLSettings("tls10", "ALL:@SECLEVEL=0"));
    EXPECT_EQ(executer.GetOpenSSLSettings().GetSecureProtocolMethod(), "tls10");
    EXPECT_EQ(executer.GetOpenSSLSettings().GetCipherList(), "ALL:@SECLEVEL=0");
    // The process-wide settings go back for the tests that follow in this
    // process (a repeated run among them).
    executer.SetOpenSSLSettings(defaults);
    EXPECT_EQ(executer.GetOpenSSLSettings().GetSecureProtocolMethod(), "tls12");
    // The default settings build contexts on this OpenSSL.
    EXPECT_NO_THROW(MakeClientSslContext(defaults));
    EXPECT_NO_THROW(MakeServerSslContext(defaults));
}

TEST(SslContextTest, ClientReachesOnlyPeersInItsProtocolRange) {
    const auto& f = certtest::Get();
    // version: what the handshake negotiates, 0 when it fails.
    const struct {
        const char* name;
        const char* protocol;
        const char* ciphers;
        int peerMin;
        int peerMax;
        int version;
    } cases[] = {
        {"tls10 to a TLS 1.1 peer", "tls10", "ALL:@SECLEVEL=0", TLS1_1_VERSION, TLS1_1_VERSION,
         TLS1_1_VERSION},
        {"tls10 to a TLS 1.0 peer", "tls10", "ALL:@SECLEVEL=0", TLS1_VERSION, TLS1_VERSION,
         TLS1_VERSION},
        {"tls12 to a TLS 1.1 peer", "tls12", "ALL:@SECLEVEL=0", TLS1_1_VERSION, TLS1_1_VERSION, 0},
        {"tls11 to a TLS 1.0 peer", "tls11", "ALL:@SECLEVEL=0", TLS1_VERSION, TLS1_VERSION, 0},
        {"tls10 to a TLS 1.3 peer", "tls10", "ALL:@SECLEVEL=0", TLS1_3_VERSION, TLS1_3_VERSION, 0},
        {"tls10 to a peer up to TLS 1.3", "tls10", "ALL:@SECLEVEL=0", TLS1_VERSION, TLS1_3_VERSION,
         TLS1_2_VERSION},
        {"tls12 with the default list", "tls12", kDefaultCiphers, TLS1_2_VERSION, TLS1_3_VERSION,
         TLS1_2_VERSION},
    };
    for (const auto& c : cases) {
        const SslContextPtr client = MakeClientSslContext(c.protocol, c.ciphers);
        Trust(client->native_handle(), f.ca.get());
        Peer server(true, c.peerMin, c.peerMax);
        server.Present(f.ca.get(), f.caKey.get());
        tlstest::SessionPair pair(client->native_handle(), server.context.get());
        EXPECT_EQ(pair.Handshake(), c.version != 0) << c.name;
        if (c.version != 0) {
            EXPECT_EQ(SSL_version(pair.client.get()), c.version) << c.name;
        }
        ERR_clear_error();
    }
}

TEST(SslContextTest, ClientRejectsServerOutsideItsTrust) {
    const auto& f = certtest::Get();
    for (const bool trusted : {false, true}) {
        const SslContextPtr client = MakeClientSslContext("tls12", kDefaultCiphers);
        if (trusted) Trust(client->native_handle(), f.ca.get());
        Peer server(true, TLS1_2_VERSION, TLS1_2_VERSION, kDefaultCiphers);
        server.Present(f.ca.get(), f.caKey.get());
        tlstest::SessionPair pair(client->native_handle(), server.context.get());
        EXPECT_EQ(pair.Handshake(), trusted);
        if (!trusted) {
            EXPECT_NE(SSL_get_verify_result(pair.client.get()), X509_V_OK);
        }
        ERR_clear_error();
    }
}

TEST(SslContextTest, ServerRequiresAClientCertificate) {
    const auto& f = certtest::Get();
    for (const bool presents : {false, true}) {
        const SslContextPtr server = MakeServerSslContext("tls12", kDefaultCiphers);
        Present(*server, f.ca.get(), f.caKey.get());
        Trust(server->native_handle(), f.ca.get());
        Peer client(false, TLS1_2_VERSION, TLS1_2_VERSION, kDefaultCiphers);
        SSL_CTX_set_verify(client.context.get(), SSL_VERIFY_NONE, nullptr);
        if (presents) client.Present(f.ca.get(), f.caKey.get());
        tlstest::SessionPair pair(client.context.get(), server->native_handle());
        EXPECT_EQ(pair.Handshake(), presents) << presents;
        ERR_clear_error();
    }
}

TEST(SslContextTest, ErrorTextIsTheOldestQueuedError) {
    // The library's texts, as any TLS context would have loaded them.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
    ERR_clear_error();
    ERR_raise(ERR_LIB_SSL, SSL_R_NO_CIPHER_MATCH);
    ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
    const std::string first = GetOpenSSLErrorText();
    EXPECT_EQ(first.rfind("error:0A0000B9:", 0), 0u) << first;
    EXPECT_NE(first.find("no cipher match"), std::string::npos) << first;
    // The newer error stays queued.
    EXPECT_EQ(ERR_GET_LIB(ERR_peek_error()), ERR_LIB_X509);
    EXPECT_NE(GetOpenSSLErrorText().find("already in hash table"), std::string::npos);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
