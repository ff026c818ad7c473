// Start failures: a server certificate that does not match the pin, a stop
// event, an unloadable client key, and the TLS settings against hubs of
// other protocol versions; a stop while the hub keeps sending.
#include <netinet/in.h>
#include <sys/socket.h>

#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "transport_support.h"

namespace transporttest {
namespace {

// A TCP listener on 127.0.0.1 that accepts and never answers: a TLS
// handshake against it never ends.
class SilentListener {
public:
    SilentListener() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(m_fd, 4), 0);
        socklen_t length = sizeof(address);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(m_fd); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    unsigned short Port() const { return m_port; }
    // Accepts one connection; the test ends it by closing the listener's
    // side.
    int Accept() { return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int m_fd;
    unsigned short m_port = 0;
};

std::string StartError(TestClient& client, DWORD timeout, ywCore::event_handle_t stopEvent) {
    try {
        client.Start(timeout, std::move(stopEvent));
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(started)";
}

class StartTest : public HubTest {};

TEST_F(StartTest, ServerCertificateOutsideThePinFails) {
    StartHub();
    MakeClient();
    client->pin = Thumbprint(zvtesthub::HubCertificates::Stranger());
    const std::string error = StartError(*client, 10000, nullptr);
    EXPECT_NE(error.find(" - Hub [MessagingHub], continuation failed with exception"),
              std::string::npos)
        << error;
    EXPECT_TRUE(zvtest::AnyLogContains(" - Hub [MessagingHub] socket fail handler"));
    // The state line follows the disconnection that ended Start's wait.
    ASSERT_TRUE(zvtest::WaitUntil(
        [] { return zvtest::AnyLogContains(" - Hub [MessagingHub] socket state ["); }, 5s));
    const auto states = zvtest::LinesContaining(" - Hub [MessagingHub] socket state [");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].level, ywCore::logger::warning);
    EXPECT_NE(states[0].text.find("], socket error code ["), std::string::npos);
    EXPECT_FALSE(client->IsBound());
    EXPECT_EQ(hub->Snapshot().opened, 0);
}

// A stop from another thread while the client's I/O thread reads frame
// after frame: the close runs on the I/O thread, so the connection's state
// is never written by one thread while the other reads it (the thread
// sanitizer's build checks that), and the stop still closes the connection.
TEST_F(StartTest, StopWhileTheHubKeepsSendingClosesTheConnection) {
    StartHub();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Connected();
        std::atomic<bool> sending{true};
        std::thread sender([&] {
            while (sending.load() && hub->SendText(0, "frame")) {
            }
        });
        zvtest::ClearLog();
        ASSERT_TRUE(zvtest::WaitUntil(
            [] { return zvtest::AnyLogContains("Received text message [frame]"); }));
        client->Stop(1000);
        sending = false;
        sender.join();
        EXPECT_FALSE(client->IsBound());
        EXPECT_TRUE(
            hub->WaitForCloses(static_cast<std::size_t>(round) + 1, std::chrono::seconds(5)));
        client.reset();
    }
}

TEST_F(StartTest, StopEventEndsTheWait) {
    SilentListener listener;
    client = std::make_shared<TestClient>(TargetOf("127.0.0.1", listener.Port()), "1.YWA");
    ywCore::manualresetevent stop;
    std::atomic<std::int64_t> signalledNs{0};
    std::thread stopper([&] {
        const int accepted = listener.Accept();
        signalledNs = std::chrono::steady_clock::now().time_since_epoch().count();
        stop.set();
        if (accepted >= 0) ::close(accepted);
    });
    const std::string error = StartError(*client, 60000, stop.GetHandle());
    const auto raisedNs = std::chrono::steady_clock::now().time_since_epoch().count();
    stopper.join();
    EXPECT_NE(error.find("continuation failed with exception"), std::string::npos) << error;
    // Far below the 60 s time-out: the event ended the wait.
    EXPECT_LT(raisedNs - signalledNs.load(), 5'000'000'000LL);
    EXPECT_TRUE(zvtest::AnyLogContains("], WaitResult [1], invokeStatus ["));
}

// A TLS handshake that never ends: Start gives up at its own time-out, far
// below the library's handshake time-outs, and Unbind ends the attempt and
// its I/O thread at once.
TEST_F(StartTest, HandshakeThatNeverEndsTimesOut) {
    SilentListener listener;
    client = std::make_shared<TestClient>(TargetOf("127.0.0.1", listener.Port()), "1.YWA");
    int accepted = -1;
    std::thread acceptor([&] { accepted = listener.Accept(); });
    const auto began = std::chrono::steady_clock::now();
    const std::string error = StartError(*client, 300, nullptr);
    const auto raised = std::chrono::steady_clock::now();
    acceptor.join();
    EXPECT_NE(error.find("continuation failed with exception"), std::string::npos) << error;
    EXPECT_TRUE(zvtest::AnyLogContains("], WaitResult [258], invokeStatus [0]"));
    EXPECT_LT(raised - began, 4s);
    EXPECT_FALSE(client->IsBound());
    client->Unbind();
    EXPECT_LT(std::chrono::steady_clock::now() - raised, 4s);
    EXPECT_TRUE(zvtest::AnyLogContains(", waiting for disconnection [0] ms. "));
    EXPECT_TRUE(zvtest::AnyLogContains(", thread stopped, destroying it."));
    if (accepted >= 0) ::close(accepted);
}

TEST_F(StartTest, UnloadableClientKeyGivesNoContext) {
    StartHub();
    MakeClient();
    // The agent's certificate with a key that is not its own.
    client->certificate = std::make_shared<TestCertificate>(
        zvtesthub::HubCertificates::Agent(), zvtesthub::HubCertificates::StrangerKey());
    EXPECT_NE(StartError(*client, 10000, nullptr), "(started)");
    EXPECT_TRUE(
        zvtest::AnyLogContains(" - Hub [MessagingHub] SSL initialization failed, error code [0x"));
    EXPECT_TRUE(zvtest::AnyLogContains("get_connection [wss://127.0.0.1:"));
    EXPECT_EQ(hub->Snapshot().opened, 0);
}

TEST_F(StartTest, TlsSettingsAgainstHubVersions) {
    using zvtesthub::TlsVersions;
    const char* const defaults = "TLSv1.2+FIPS:kRSA+FIPS:!eNULL:!aNULL";
    const struct {
        const char* name;
        const char* protocol;
        const char* ciphers;
        TlsVersions hub;
        bool connects;
        const char* logged;  // nullptr: nothing to look for
    } cases[] = {
        {"tls10 at level 0 to a TLS 1.1 hub", "tls10", "DEFAULT:@SECLEVEL=0",
         TlsVersions::Tls11Only, true, nullptr},
        {"tls12 to a TLS 1.1 hub", "tls12", "DEFAULT:@SECLEVEL=0", TlsVersions::Tls11Only, false,
         nullptr},
        {"tls10 to a TLS 1.3 hub", "tls10", "DEFAULT:@SECLEVEL=0", TlsVersions::Tls13Only, false,
         nullptr},
        {"defaults to a TLS 1.2 hub", "tls12", defaults, TlsVersions::Default, true, nullptr},
        {"tls13", "tls13", defaults, TlsVersions::Default, false,
         "Unsupported TLS version: tls13!"},
        {"bad cipher list", "tls12", "NO-SUCH-CIPHER", TlsVersions::Default, false,
         "Failed to set cipher list: NO-SUCH-CIPHER! "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::ClearLog();
        zvtesthub::HubOptions options = Options();
        options.versions = c.hub;
        StartHub(options);
        ProvisionClientLib::ProvisionTaskExecuter::instance()->SetOpenSSLSettings(
            {c.protocol, c.ciphers});
        MakeClient();
        const std::string error = StartError(*client, 10000, nullptr);
        EXPECT_EQ(error == "(started)", c.connects) << error;
        EXPECT_EQ(client->IsBound(), c.connects);
        if (c.logged != nullptr) {
            EXPECT_TRUE(zvtest::AnyLogContains(c.logged));
        }
        client->Unbind();
        client.reset();
        hub->Stop();
    }
}

}  // namespace
}  // namespace transporttest
