// Trust in the provisioning server at first contact, over loopback TLS: a
// client that hands each connection's TLS context and verify callbacks to a
// fresh verdict, against a hub that presents the CA itself, a stranger, or
// a leaf the CA issued for the loopback names or for another name; and the
// provisioning executer's own client with the executer's trust settings.
#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <cctype>
#include <limits>

#include "Provision.Client.Lib/base/ConnectionTargets.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskManager.h"
#include "Provision.Client.Lib/provisioning/ProvisioningTrust.h"
#include "ServerCertificates.h"
#include "transport_support.h"

namespace transporttest {
namespace {

using ProvisionClientLib::ProvisioningTrust_t;
using ProvisionClientLib::ProvisioningTrustState;
using ProvisionClientLib::ProvisioningTrustVerdict;
using Outcome = ProvisioningTrustVerdict::Outcome;

// No client certificate, the server's name checked by OpenSSL, and a new
// verdict for every connection, as the provisioning client has them.
class TrustClient : public TestClient {
public:
    TrustClient(const ProvisionClientLib::ConnectionTarget_t& target,
                std::shared_ptr<ProvisioningTrustState> state)
        : TestClient(target, "1234-abcd.YWPROV"), m_state(std::move(state)) {
        certificate = nullptr;
    }
    void PrepareSslContext(boost::asio::ssl::context& context) override {
        m_verdict = std::make_shared<ProvisioningTrustVerdict>(*m_state);
        m_verdict->PrepareContext(context);
    }
    bool VerifyPeerCertificate(bool preverified,
                               boost::asio::ssl::verify_context& context) override {
        return m_verdict && m_verdict->Verify(preverified, context);
    }
    bool UsePeerNameVerification() override { return true; }

    // Read after Start returned: the open or failed connection's event
    // orders it after the I/O thread's writes.
    Outcome GetOutcome() const { return m_verdict ? m_verdict->GetOutcome() : Outcome::Pending; }

private:
    const std::shared_ptr<ProvisioningTrustState> m_state;
    std::shared_ptr<ProvisioningTrustVerdict> m_verdict;
};

enum class Served { Ca, Stranger, LoopbackLeaf, OtherLeaf };
enum class Accepted { None, ServedUpperCase, Stranger };

struct TrustCase {
    const char* name;
    Served served;
    const char* address;
    bool pinCa;
    bool caFile;
    Accepted accepted;
    bool allowUnverified;
    Outcome outcome;
};

class ProvisioningTrustTest : public HubTest {
protected:
    void SetUp() override {
        HubTest::SetUp();
        zvtesthub::ServerCertificateOptions loopback;
        loopback.dnsNames = {"localhost"};
        loopback.ipAddresses = {"127.0.0.1"};
        loopbackLeaf = zvtesthub::MakeServerCertificate(folder.str(), "loopback", loopback);
        zvtesthub::ServerCertificateOptions other;
        other.commonName = "other.example";
        other.dnsNames = {"other.example"};
        otherLeaf = zvtesthub::MakeServerCertificate(folder.str(), "other", other);
    }

    void Serve(Served served) {
        if (hub) hub->Stop();
        zvtesthub::HubOptions options = Options();
        options.requireClientCertificate = false;
        switch (served) {
            case Served::Ca:
                break;
            case Served::Stranger:
                options.certificateChainFile = certificates.strangerFile;
                options.privateKeyFile = certificates.strangerKeyFile;
                break;
            case Served::LoopbackLeaf:
                options.certificateChainFile = loopbackLeaf.chainFile;
                options.privateKeyFile = loopbackLeaf.keyFile;
                break;
            case Served::OtherLeaf:
                options.certificateChainFile = otherLeaf.chainFile;
                options.privateKeyFile = otherLeaf.keyFile;
                break;
        }
        StartHub(options);
    }

    // Starts a client of the running hub; true when it connected.
    bool Connect(const std::string& address, std::shared_ptr<TrustClient>& made) {
        made = std::make_shared<TrustClient>(TargetOf(address, hub->Port()), state);
        client = made;
        try {
            made->Start(10000, nullptr);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    zvtesthub::ServerCertificateFiles loopbackLeaf;
    zvtesthub::ServerCertificateFiles otherLeaf;
    std::shared_ptr<ProvisioningTrustState> state = std::make_shared<ProvisioningTrustState>();
};

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

TEST_F(ProvisioningTrustTest, VerdictByPinCaFileFingerprintOrOperatorChoice) {
    const TrustCase cases[] = {
        {"pin, the CA itself", Served::Ca, "127.0.0.1", true, false, Accepted::None, false,
         Outcome::Trusted},
        {"pin, another certificate", Served::Stranger, "127.0.0.1", true, false, Accepted::None,
         false, Outcome::Refused},
        {"pin, a leaf of the pinned CA", Served::LoopbackLeaf, "127.0.0.1", true, false,
         Accepted::None, false, Outcome::Refused},
        {"pin decides before allow-unverified", Served::Stranger, "127.0.0.1", true, false,
         Accepted::None, true, Outcome::Refused},
        {"CA file, leaf for the IP address", Served::LoopbackLeaf, "127.0.0.1", false, true,
         Accepted::None, false, Outcome::Trusted},
        {"CA file, leaf for the host name", Served::LoopbackLeaf, "localhost", false, true,
         Accepted::None, false, Outcome::Trusted},
        {"CA file, leaf for another name", Served::OtherLeaf, "127.0.0.1", false, true,
         Accepted::None, false, Outcome::Refused},
        {"CA file before allow-unverified", Served::LoopbackLeaf, "127.0.0.1", false, true,
         Accepted::None, true, Outcome::Trusted},
        {"nothing set", Served::LoopbackLeaf, "127.0.0.1", false, false, Accepted::None, false,
         Outcome::Refused},
        {"fingerprint accepted", Served::LoopbackLeaf, "127.0.0.1", false, false,
         Accepted::ServedUpperCase, false, Outcome::Trusted},
        {"another fingerprint accepted", Served::LoopbackLeaf, "127.0.0.1", false, false,
         Accepted::Stranger, false, Outcome::Refused},
        {"allow-unverified", Served::LoopbackLeaf, "127.0.0.1", false, false, Accepted::None, true,
         Outcome::AdmittedUnverified},
    };
    const std::string caThumbprint = Thumbprint(zvtesthub::HubCertificates::Ca());
    const std::string loopbackFingerprint = zvtesthub::Sha256Fingerprint(loopbackLeaf.leaf.get());
    for (const TrustCase& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::ClearLog();
        state = std::make_shared<ProvisioningTrustState>();
        ProvisioningTrust_t trust;
        if (c.pinCa) trust.caThumbprint = Upper(caThumbprint);
        if (c.caFile) trust.caFile = certificates.caFile;
        trust.allowUnverified = c.allowUnverified;
        state->SetTrust(trust);
        if (c.accepted == Accepted::ServedUpperCase)
            state->TrustFingerprint(Upper(loopbackFingerprint));
        if (c.accepted == Accepted::Stranger) {
            state->TrustFingerprint(
                zvtesthub::Sha256Fingerprint(zvtesthub::HubCertificates::Stranger()));
        }
        Serve(c.served);

        std::shared_ptr<TrustClient> trustClient;
        const bool connected = Connect(c.address, trustClient);
        EXPECT_EQ(connected, c.outcome != Outcome::Refused);
        EXPECT_EQ(trustClient->GetOutcome(), c.outcome);
        // A refused server never sees the websocket request.
        EXPECT_EQ(hub->Snapshot().handshakes.size(), connected ? 1u : 0u);
        EXPECT_EQ(zvtest::LinesContaining("accepting unverified provisioning server [").size(),
                  c.outcome == Outcome::AdmittedUnverified ? 1u : 0u);
        const std::string refusal = state->GetRefusal();
        if (c.outcome == Outcome::Refused && !c.pinCa) {
            EXPECT_EQ(refusal.rfind("provisioning server certificate is not trusted: subject [", 0),
                      0u)
                << refusal;
            EXPECT_TRUE(zvtest::AnyLogContains(refusal));
        } else if (c.outcome != Outcome::Refused) {
            EXPECT_EQ(refusal, "");
        }
        trustClient->Unbind();
    }
}

TEST_F(ProvisioningTrustTest, RefusalNamesTheServerAndTheOptionsToPass) {
    Serve(Served::LoopbackLeaf);
    std::shared_ptr<TrustClient> refused;
    ASSERT_FALSE(Connect("127.0.0.1", refused));
    // The hub sends the CA after the leaf: OpenSSL's first failure is at the
    // CA, and the verdict on the leaf still carries it. Two certificates
    // cannot both carry one pin, so no pin is offered.
    const std::string fingerprint = zvtesthub::Sha256Fingerprint(loopbackLeaf.leaf.get());
    EXPECT_EQ(state->GetRefusal(),
              "provisioning server certificate is not trusted: subject [/O=Zorvik Test/"
              "CN=localhost], SHA-256 fingerprint [" +
                  fingerprint +
                  "], error [self-signed certificate in certificate chain]; pass "
                  "provisionCaFile=<CA PEM file>, or run -reprovision on a console");
    const auto lines = zvtest::LinesContaining("provisioning server certificate is not trusted");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ywCore::logger::error);

    // The operator accepts the fingerprint (as printed, in upper case): the
    // next connection gets in with the same settings.
    state->TrustFingerprint(Upper(fingerprint));
    std::shared_ptr<TrustClient> admitted;
    EXPECT_TRUE(Connect("127.0.0.1", admitted));
    EXPECT_EQ(admitted->GetOutcome(), Outcome::Trusted);
}

TEST_F(ProvisioningTrustTest, UnloadableCaFileRefusesTheConnection) {
    const std::string missing = folder.str() + "/missing.pem";
    const std::string notPem = folder.str() + "/not-a-certificate.pem";
    zvtest::WriteFile(notPem, "not a certificate\n");
    Serve(Served::LoopbackLeaf);
    for (const std::string& path : {missing, notPem}) {
        SCOPED_TRACE(path);
        ProvisioningTrust_t trust;
        trust.caFile = path;
        trust.allowUnverified = true;  // no fall-back past a broken CA file
        state->SetTrust(trust);
        state->ClearRefusal();
        std::shared_ptr<TrustClient> refused;
        EXPECT_FALSE(Connect("127.0.0.1", refused));
        EXPECT_EQ(refused->GetOutcome(), Outcome::Refused);
        const std::string prefix = "cannot load provisioning CA file [" + path + "]: ";
        const std::string refusal = state->GetRefusal();
        EXPECT_EQ(refusal.rfind(prefix, 0), 0u) << refusal;
        EXPECT_GT(refusal.size(), prefix.size());
        EXPECT_TRUE(zvtest::AnyLogContains(refusal));
    }
    EXPECT_TRUE(hub->Snapshot().handshakes.empty());
}

// The provisioning run: the executer's loop makes its own clients, which
// read the executer's trust settings and report to it.
class ProvisioningRunTrustTest : public ProvisioningTrustTest {
protected:
    void SetUp() override {
        ProvisioningTrustTest::SetUp();
        // No FIPS module on test machines.
        executer().GetProvider().fips = false;
    }
    void TearDown() override {
        executer().StopAsyncClient();
        executer().ClearAsyncClient();
        executer().Stop(5000);
        // The clients the loop handed to the executer's list log until they
        // go: released before the logger.
        executer().GetDeferredErrorClients().DisposeExpired(std::numeric_limits<double>::max());
        // The process-wide executer and queue processor go too: left
        // behind, they would carry this test's trust settings and connected
        // clients into the next test in the process.
        ProvisionClientLib::ProvisionTaskExecuter::destroy();
        ProvisionClientLib::ProvisionQueueProcessor::destroy();
        ProvisioningTrustTest::TearDown();
    }
    static ProvisionClientLib::ProvisionTaskExecuter& executer() {
        return *ProvisionClientLib::ProvisionTaskExecuter::instance();
    }
    // A new client loop to the running hub under the trust settings.
    void Run(const ProvisioningTrust_t& trust) {
        executer().SetProvisioningTrust(trust);
        executer().GetTargetProvider().SetTargets(ProvisionClientLib::ConnectionInfo_t(
            "", hub->Host(), std::to_string(hub->Port()), "https", "1", "run-device"));
        executer().CreateAsyncClient("run-device", "");
    }
};

TEST_F(ProvisioningRunTrustTest, RefusedServerEndsTheWaitAndLeavesItsReasonUntilTheNextStart) {
    Serve(Served::LoopbackLeaf);
    executer().Start(false, 17790);
    Run(ProvisioningTrust_t());
    EXPECT_EQ(executer().Wait(20000, nullptr), 1u);
    const std::string refusal = executer().GetTrustRefusal();
    EXPECT_EQ(refusal.rfind("provisioning server certificate is not trusted: subject [/O=Zorvik "
                            "Test/CN=localhost], SHA-256 fingerprint [" +
                                zvtesthub::Sha256Fingerprint(loopbackLeaf.leaf.get()) + "]",
                            0),
              0u)
        << refusal;
    EXPECT_TRUE(hub->Snapshot().handshakes.empty());
    EXPECT_FALSE(executer().IsConnectionUnverified());

    executer().StopAsyncClient();
    executer().ClearAsyncClient();
    executer().Start(false, 17790);
    EXPECT_EQ(executer().GetTrustRefusal(), "");
}

TEST_F(ProvisioningRunTrustTest, ExecuterKnowsWhenOnlyAllowUnverifiedAdmittedTheServer) {
    Serve(Served::LoopbackLeaf);
    executer().Start(false, 17790);
    ProvisioningTrust_t unverified;
    unverified.allowUnverified = true;
    Run(unverified);
    EXPECT_TRUE(zvtest::WaitUntil([] { return executer().IsConnectionUnverified(); }, 20s));
    EXPECT_TRUE(hub->WaitUntil(
        [](const zvtesthub::HubRecord& record) { return record.handshakes.size() == 1; }, 5s));
    EXPECT_EQ(zvtest::LinesContaining("accepting unverified provisioning server [/O=Zorvik "
                                      "Test/CN=localhost], SHA-256 fingerprint [")
                  .size(),
              1u);

    // The next run's server is verified by the CA file: the flag goes.
    ProvisioningTrust_t verified = unverified;
    verified.caFile = certificates.caFile;
    Run(verified);
    EXPECT_TRUE(hub->WaitUntil(
        [](const zvtesthub::HubRecord& record) { return record.handshakes.size() == 2; }, 20s));
    EXPECT_FALSE(executer().IsConnectionUnverified());
}

}  // namespace
}  // namespace transporttest
