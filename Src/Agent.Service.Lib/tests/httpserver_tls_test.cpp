// The local HTTPS server: the client certificate each connection presents
// decides that connection's authentication (the pinned CA, a thumbprint
// trusted through a shared-secret ping, or admission while provisioning),
// also for a resumed session; the protocol floor, the cipher lines and the
// handshake deadline. The agent certificate is issued by a test CA; the
// pinned client presents that CA certificate itself.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/filesystem.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "Agent.Service.Lib/base/CertificateAdapters.h"
#include "Agent.Service.Lib/httpserver/server.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "CertMgtX509/tests/cert_fixtures.h"
#include "CertMgtX509/x509Helpers.h"
#include "agent_test_support.h"
#include "certmgmt/CertificateAgentConfig.h"
#include "certmgmt/ClientCertificateCache.h"
#include "core/security/securestring.h"
#include "httpserver_test_support.h"
#include "log_capture.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using ywCertMgmt::clientcertificatecache;
namespace fs = boost::filesystem;
namespace ssl = boost::asio::ssl;

const char kTlsSecret[] = "tls-test-secret";

std::string Thumbprint(X509* certificate) {
    return zvCertMgtX509::OpenSSLHelpers::x509_fingerprint(certificate);
}

// The server's lines on handshakes and verdicts, for failure messages.
std::string HandshakeLines() {
    std::string text;
    for (const auto& line : zvtest::LinesContaining("")) {
        if (line.text.find("handshake") != std::string::npos ||
            line.text.find("verifying [") != std::string::npos ||
            line.text.find("SSL") != std::string::npos) {
            text += line.full + "\n";
        }
    }
    return text;
}

// The agent state of the process, with exchanges that return nothing.
class AgentStateWithoutQueue : public http::server3::handler_agent_state {
public:
    AgentStateWithoutQueue() : m_real(http::server3::make_agent_handler_state()) {}
    std::pair<std::int32_t, utf_string> GetAmsCertificateThumbprint() const override {
        return m_real->GetAmsCertificateThumbprint();
    }
    bool SetAmsCertificateThumbprint(std::int32_t flag, const utf_string& thumbprint) override {
        return m_real->SetAmsCertificateThumbprint(flag, thumbprint);
    }
    utf_string GetPlainHttpAddress() const override { return m_real->GetPlainHttpAddress(); }
    void SetPlainHttpAddress(const utf_string& a) override { m_real->SetPlainHttpAddress(a); }
    bool HasSharedSecret() const override { return m_real->HasSharedSecret(); }
    ywCore::securestring GetSharedSecret() const override { return m_real->GetSharedSecret(); }
    void SetThumbprintTrusted(const utf_string& t) override { m_real->SetThumbprintTrusted(t); }
    utf_string GetAgentCertificateThumbprint() const override {
        return m_real->GetAgentCertificateThumbprint();
    }
    zv::rjson GetPingResponse() const override { return zv::rjson::parse("{\"state\":\"up\"}"); }
    void ProcessSyncCall(ywAsyncRpcCommon::ServerManifestExchangeData_t&) override {}

private:
    std::shared_ptr<http::server3::handler_agent_state> m_real;
};

// A blocking TLS client with a certificate of the test's choosing; every
// step waits at most five seconds.
class TlsClient {
public:
    TlsClient(std::uint16_t port, X509* certificate, EVP_PKEY* key, int maxVersion = TLS1_2_VERSION,
              int minVersion = TLS1_VERSION)
        : m_context(ssl::context::tls_client) {
        SSL_CTX* native = m_context.native_handle();
        SSL_CTX_set_min_proto_version(native, minVersion);
        SSL_CTX_set_max_proto_version(native, maxVersion);
        if (minVersion < TLS1_2_VERSION) SSL_CTX_set_security_level(native, 0);
        m_context.set_verify_mode(ssl::verify_none);
        if (certificate) {
            SSL_CTX_use_certificate(native, certificate);
            SSL_CTX_use_PrivateKey(native, key);
        }
        // A stream takes the context's settings when it is made.
        m_stream = std::make_unique<ssl::stream<boost::asio::ip::tcp::socket>>(m_io, m_context);
        boost::system::error_code error;
        m_stream->next_layer().connect(
            boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), error);
        const timeval limit{5, 0};
        ::setsockopt(m_stream->next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit,
                     sizeof(limit));
        ::setsockopt(m_stream->next_layer().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit,
                     sizeof(limit));
    }
    ~TlsClient() {
        if (m_session) SSL_SESSION_free(m_session);
    }

    // Resumes the session of another client.
    void Resume(SSL_SESSION* session) { SSL_set_session(m_stream->native_handle(), session); }
    // This client's session, owned by the client.
    SSL_SESSION* Session() {
        if (!m_session) m_session = SSL_get1_session(m_stream->native_handle());
        return m_session;
    }
    bool Reused() { return SSL_session_reused(m_stream->native_handle()) == 1; }

    bool Handshake() {
        boost::system::error_code error;
        m_stream->handshake(ssl::stream_base::client, error);
        if (error) return false;
        // Under TLS 1.2 the server's refusal of a client certificate comes
        // with the server's last handshake message, which the client has
        // read by now.
        return true;
    }

    // True when the server ends the connection before the deadline.
    bool EndsWithin(std::chrono::milliseconds deadline) {
        pollfd p{m_stream->next_layer().native_handle(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(deadline.count())) <= 0) return false;
        boost::system::error_code error;
        char buffer[256];
        m_stream->read_some(boost::asio::buffer(buffer), error);
        return static_cast<bool>(error);
    }

    // The reply to the request, or empty when the connection ended.
    std::string Ask(const std::string& request) {
        boost::system::error_code error;
        boost::asio::write(*m_stream, boost::asio::buffer(request), error);
        if (error) return "";
        std::string text;
        char buffer[16384];
        for (;;) {
            const auto head = text.find("\r\n\r\n");
            if (head != std::string::npos) {
                const auto at = text.find("Content-Length: ");
                const std::size_t length = at < head ? std::stoul(text.substr(at + 16)) : 0;
                if (text.size() >= head + 4 + length) return text;
            }
            const std::size_t n = m_stream->read_some(boost::asio::buffer(buffer), error);
            if (error) return "";
            text.append(buffer, n);
        }
    }

private:
    boost::asio::io_context m_io;
    ssl::context m_context;
    std::unique_ptr<ssl::stream<boost::asio::ip::tcp::socket>> m_stream;
    SSL_SESSION* m_session = nullptr;
};

class HttpsServerTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        InstallCertificateServices();
    }
    void TearDown() override {
        m_server.reset();
        TaskExecuter::destroy();
        clientcertificatecache::destroy();
        ywCertMgmt::CertificateAgentConfig::destroy();
        boost::system::error_code ec;
        fs::remove_all(httptest::CertificateStore(), ec);
        FreshLogCaptureTest::TearDown();
    }
    // The agent in the mode, with or without the shared secret, holding the
    // fixture's agent certificate issued by its CA; then the server.
    void Start(const std::string& mode, bool withSecret, const std::string& executerKeys = "") {
        const std::string secret = withSecret ? "<certificate><SharedSecret>" +
                                                    ywCore::securestring(kTlsSecret).ToBase64() +
                                                    "</SharedSecret></certificate>"
                                              : "";
        auto document = agenttest::Document(
            agenttest::Executer("<ExecutionMode>" + mode + "</ExecutionMode>" + executerKeys) +
            secret);
        TaskExecuter::instance()->ProcessConfigXml(document);
        ASSERT_TRUE(httptest::InstallAgentCertificate());
        m_server = std::make_unique<http::server3::server>(
            "0::0", 0,
            std::make_shared<http::server3::request_handler>(
                ".", std::make_shared<AgentStateWithoutQueue>()),
            2, true);
        m_server->run(false);
    }
    std::uint16_t Port() const { return m_server->port(); }

    // Clients by the certificate they present.
    std::unique_ptr<TlsClient> Pinned() {
        const auto& f = certtest::Get();
        return std::make_unique<TlsClient>(Port(), f.ca.get(), f.caKey.get());
    }
    std::unique_ptr<TlsClient> Other(bool second = false) {
        const auto& f = certtest::Get();
        return std::make_unique<TlsClient>(Port(), second ? f.chainTwo.get() : f.chainOne.get(),
                                           f.otherKey.get());
    }

    static std::string PingHash(X509* client) {
        return http::server3::request_handler::compute_hash(
            "", "client-challenge", Thumbprint(client), "hello", ywCore::securestring(kTlsSecret));
    }
    static std::string SharedSecretPing(X509* client) {
        const std::string thumbprint = Thumbprint(client);
        const std::string hash = PingHash(client);
        return httptest::Put(
            "{\"ver\":\"2.0\",\"func\":\"ping\",\"data\":\"hello\",\"ss_cc\":"
            "\"client-challenge\",\"ss_cert\":\"" +
            thumbprint + "\",\"ss_hash\":\"" + hash + "\"}");
    }

    std::unique_ptr<http::server3::server> m_server;
};

using httptest::Exchange;
using httptest::StatusOf;

TEST_F(HttpsServerTest, AClientWithoutCertificateFailsTheHandshake) {
    Start("agent", false);
    TlsClient client(Port(), nullptr, nullptr);
    EXPECT_TRUE(!client.Handshake() || client.Ask(Exchange()).empty());
    EXPECT_TRUE(
        zvtest::WaitUntil([] { return zvtest::AnyLogContains("handshake failed, error ["); }));
}

TEST_F(HttpsServerTest, ThePinnedCaIsVerifiedAndExchanges) {
    Start("agent", false);
    auto client = Pinned();
    ASSERT_TRUE(client->Handshake()) << HandshakeLines();
    EXPECT_EQ(200, StatusOf(client->Ask(Exchange())));
    // Flag 1: the ping needs no shared secret and answers "ver" and "data"
    // only.
    const std::string reply =
        client->Ask(httptest::Put("{\"ver\":\"2.0\",\"func\":\"ping\",\"data\":\"x\"}"));
    const std::string body = "{\"ver\":\"2.0\",\"data\":\"{\\\"state\\\":\\\"up\\\"}\"}";
    EXPECT_EQ(reply.size() - body.size(), reply.find(body)) << reply;
    // The first cipher line at info level, the next request's at verbose.
    // (The line after the second reply may follow the reply.)
    const char* cipherLine = "handshake info : cipher name [";
    ASSERT_TRUE(
        zvtest::WaitUntil([&] { return zvtest::LinesContaining(cipherLine).size() == 3; }, 5s));
    const auto ciphers = zvtest::LinesContaining(cipherLine);
    EXPECT_EQ(ywCore::logger::info, ciphers[0].level);
    EXPECT_EQ(ywCore::logger::verbose, ciphers[1].level);
    EXPECT_EQ(ywCore::logger::verbose, ciphers[2].level);
    EXPECT_EQ(std::make_pair(1, Thumbprint(certtest::Get().ca.get())),
              TaskExecuter::instance()->GetAmsCertificateThumbprint());
}

TEST_F(HttpsServerTest, WithoutSecretAnotherCertificateIsRefusedAndHandedOver) {
    Start("provision", false);
    auto client = Other();
    EXPECT_TRUE(!client->Handshake() || client->Ask(Exchange()).empty());
    const std::string thumbprint = Thumbprint(certtest::Get().chainOne.get());
    ASSERT_TRUE(zvtest::WaitUntil([] { return zvtest::AnyLogContains("handshake failed"); }));
    const auto verdicts = zvtest::LinesContaining("returns [0], thumbprint [" + thumbprint + "]");
    ASSERT_FALSE(verdicts.empty());
    EXPECT_EQ(ywCore::logger::warning, verdicts[0].level);
    EXPECT_TRUE(zvtest::AnyLogContains("CA update does not exist for certificate: ") ||
                zvtest::AnyLogContains("OnCertificateVerificationFailure", zvtest::Part::Site));
}

TEST_F(HttpsServerTest, WithSecretInAgentModeAnUntrustedCertificateIsRefused) {
    Start("agent", true);
    auto client = Other();
    EXPECT_TRUE(!client->Handshake() || client->Ask(Exchange()).empty());
}

// Provisioning with a shared secret admits an untrusted certificate with
// flag 0: only a passing ping opens that connection, and a later
// connection with the now trusted certificate starts at flag 2.
TEST_F(HttpsServerTest, APassingPingOpensItsConnectionAndTrustsTheCertificate) {
    Start("provision", true);
    auto client = Other();
    ASSERT_TRUE(client->Handshake());
    EXPECT_EQ(401, StatusOf(client->Ask(Exchange())));
    const std::string pong = client->Ask(SharedSecretPing(certtest::Get().chainOne.get()));
    ASSERT_EQ(200, StatusOf(pong)) << pong;
    // Neither digest reaches the verbose lines of the request and the reply.
    const auto at = pong.find("\"ss_hash\":\"");
    ASSERT_NE(at, std::string::npos);
    const std::string replyHash = pong.substr(at + 11, pong.find('"', at + 11) - at - 11);
    for (const std::string& digest : {PingHash(certtest::Get().chainOne.get()), replyHash}) {
        EXPECT_FALSE(zvtest::AnyLogContains(digest, zvtest::Part::Full)) << digest;
    }
    EXPECT_TRUE(zvtest::AnyLogContains("\"ss_hash\":\"*censored*\""));
    EXPECT_EQ(200, StatusOf(client->Ask(Exchange())));

    auto later = Other();
    ASSERT_TRUE(later->Handshake());
    EXPECT_EQ(200, StatusOf(later->Ask(Exchange())));
}

// One connection's handshake decides nothing for another: B, admitted
// untrusted, stays refused after A handshakes with the pinned CA, and so
// does B's session resumed after A's handshake.
TEST_F(HttpsServerTest, EachConnectionKeepsItsOwnVerdictAlsoWhenResumed) {
    Start("provision", true);
    auto b = Other(true);
    ASSERT_TRUE(b->Handshake());
    EXPECT_EQ(401, StatusOf(b->Ask(Exchange())));
    SSL_SESSION* session = b->Session();
    ASSERT_NE(nullptr, session);

    auto a = Pinned();
    ASSERT_TRUE(a->Handshake());
    EXPECT_EQ(200, StatusOf(a->Ask(Exchange())));
    EXPECT_EQ(401, StatusOf(b->Ask(Exchange())));

    auto resumed = Other(true);
    resumed->Resume(session);
    ASSERT_TRUE(resumed->Handshake());
    EXPECT_TRUE(resumed->Reused());
    EXPECT_EQ(401, StatusOf(resumed->Ask(Exchange())));
    EXPECT_EQ(200, StatusOf(a->Ask(Exchange())));
}

// The server speaks TLS 1.2 only, from the configured floor up.
TEST_F(HttpsServerTest, OnlyTls12IsSpokenUnderTheTls12Floor) {
    Start("agent", false, "<securityProtocolType>tls12</securityProtocolType>");
    const auto& f = certtest::Get();
    const struct {
        int version;
        bool accepted;
    } rows[] = {{TLS1_3_VERSION, false}, {TLS1_2_VERSION, true}, {TLS1_1_VERSION, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.version);
        TlsClient client(Port(), f.ca.get(), f.caKey.get(), row.version, row.version);
        const bool served = client.Handshake() && StatusOf(client.Ask(Exchange())) == 200;
        EXPECT_EQ(row.accepted, served);
    }
}

TEST_F(HttpsServerTest, ASilentClientIsClosedAtTheHandshakeDeadline) {
    Start("agent", false);
    m_server->set_handshake_timeout(200);
    httptest::Client silent("127.0.0.1", Port());
    ASSERT_TRUE(silent.connected());
    EXPECT_TRUE(silent.ReadsEnd(5s));
    const auto lines = zvtest::LinesContaining("detected hanging handshake. Closing connection...");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(ywCore::logger::warning, lines[0].level);
}

// The head deadline starts where the handshake's ends, also for the pinned
// server's own certificate.
TEST_F(HttpsServerTest, AfterTheHandshakeASilentClientIsClosedAtTheHeadDeadline) {
    Start("agent", false);
    m_server->set_head_timeout(200);
    auto client = Pinned();
    ASSERT_TRUE(client->Handshake()) << HandshakeLines();
    EXPECT_TRUE(client->EndsWithin(std::chrono::seconds(3)));
    EXPECT_EQ(1u,
              zvtest::LinesContaining("request head exceeds the time limit of [200] ms").size());
}

// A client whose certificate authenticated it in the handshake is not the
// one closed to make room: newcomers that have sent nothing go first, so a
// flood of idle connections cannot shut the pinned server out between its
// handshake and its request.
TEST_F(HttpsServerTest, AnAuthenticatedClientIsNotClosedToMakeRoomForNewcomers) {
    Start("agent", false);
    m_server->set_max_connections(2);
    auto pinned = Pinned();
    ASSERT_TRUE(pinned->Handshake()) << HandshakeLines();
    // The server's side of the handshake can end after the client's: it has
    // taken the certificate in once the head deadline is armed.
    ASSERT_TRUE(zvtest::WaitUntil(
        [] { return zvtest::AnyLogContains("head [deadline] timer triggered, timeout ["); }, 5s));
    boost::asio::io_context io;
    const boost::asio::ip::tcp::endpoint server(boost::asio::ip::address_v4::loopback(), Port());
    boost::asio::ip::tcp::socket first(io);
    boost::asio::ip::tcp::socket second(io);
    first.connect(server);
    ASSERT_TRUE(zvtest::WaitUntil([&] { return m_server->open_connections() == 2; }, 5s));
    second.connect(server);
    ASSERT_TRUE(zvtest::WaitUntil(
        [] { return zvtest::AnyLogContains("open connections exceed the limit of [2]"); }, 5s));
    EXPECT_EQ(200, StatusOf(pinned->Ask(Exchange())));
}

}  // namespace
