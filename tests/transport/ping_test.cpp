// The connection test's websocket ping against the loopback provisioning
// hub, which asks for a client certificate without requiring one and
// presents a server certificate for localhost and 127.0.0.1 issued by the
// test CA, which the test makes the client's trust.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "Provision.Client.Lib/provisioning/TestConnection.h"
#include "ServerCertificates.h"
#include "transport_support.h"

namespace {

using ProvisionClientLib::ProvisionTaskExecuter;
using ProvisionClientLib::TestConnection;
using transporttest::TargetOf;

class PingTest : public transporttest::HubTest {
protected:
    void SetUp() override {
        HubTest::SetUp();
        // The client's context trusts the system's default paths: here the
        // test CA alone.
        ::setenv("SSL_CERT_FILE", certificates.caFile.c_str(), 1);
        executer().SetWebSocketsPriority(100);
        // The executer's start sets OpenSSL up; the test machine has no
        // FIPS module.
        executer().GetProvider().fips = false;
    }
    void TearDown() override {
        // The clients the pings handed to the executer's list, and the
        // threads a ping's start of the executer made, log until they end:
        // all of them go before the logger.
        executer().GetDeferredErrorClients().StopAll();
        ProvisionTaskExecuter::destroy();
        ::unsetenv("SSL_CERT_FILE");
        HubTest::TearDown();
    }
    static ProvisionTaskExecuter& executer() { return *ProvisionTaskExecuter::instance(); }

    // The provisioning hub with a server certificate for these names.
    zvtesthub::TestHub& StartProvisioningHub(const std::vector<std::string>& dnsNames,
                                             const std::vector<std::string>& ipAddresses) {
        zvtesthub::ServerCertificateOptions wanted;
        wanted.dnsNames = dnsNames;
        wanted.ipAddresses = ipAddresses;
        const auto files = zvtesthub::MakeServerCertificate(folder.str(), "hub", wanted);
        zvtesthub::HubOptions options = Options();
        options.certificateChainFile = files.chainFile;
        options.privateKeyFile = files.keyFile;
        options.requireClientCertificate = false;
        return StartHub(options);
    }
};

TEST_F(PingTest, PingRegistersWithoutClientCertificateAndRestoresTheFlag) {
    StartProvisioningHub({"localhost"}, {"127.0.0.1"});
    for (const bool flag : {true, false}) {
        SCOPED_TRACE(flag);
        executer().SetUseClientCertificate(flag);
        const std::size_t before = hub->Snapshot().handshakes.size();

        const auto result =
            TestConnection::Ping(TargetOf(hub->Host(), hub->Port()), 10000, nullptr);

        EXPECT_EQ(result.code, 0u);
        EXPECT_EQ(result.text, "WebSocket Ping [ok]");
        EXPECT_EQ(executer().GetUseClientCertificate(), flag);
        const auto record = hub->Snapshot();
        ASSERT_EQ(record.handshakes.size(), before + 1);
        const auto& handshake = record.handshakes.back();
        EXPECT_EQ(handshake.resource.substr(0, handshake.resource.find('?')),
                  "/zorvik/agentmanagement/provision");
        EXPECT_FALSE(handshake.clientCertificate);
        EXPECT_GE(record.registers, 1);
    }
    EXPECT_TRUE(zvtest::AnyLogContains("response: WebSocket Ping [ok]"));
    EXPECT_TRUE(executer().IsStarted());
}

TEST_F(PingTest, FailedPingGivesTheCodeAndTheFailure) {
    // A server certificate for another name: the name check refuses it.
    StartProvisioningHub({"other.example"}, {});
    executer().SetUseClientCertificate(true);
    const auto refused = TestConnection::Ping(TargetOf("localhost", hub->Port()), 10000, nullptr);
    EXPECT_NE(refused.code, 0u);
    EXPECT_EQ(refused.text.rfind("Failed to execute ping: ", 0), 0u) << refused.text;
    EXPECT_GT(refused.text.size(), std::string("Failed to execute ping: ").size());
    EXPECT_TRUE(hub->Snapshot().handshakes.empty());
    EXPECT_TRUE(executer().GetUseClientCertificate());

    // A port nobody listens on.
    const unsigned short port = hub->Port();
    hub->Stop();
    const auto closed = TestConnection::Ping(TargetOf("127.0.0.1", port), 5000, nullptr);
    EXPECT_NE(closed.code, 0u);
    EXPECT_EQ(closed.text.rfind("Failed to execute ping: ", 0), 0u) << closed.text;
    EXPECT_TRUE(zvtest::AnyLogContains("WebSocket Ping failed with error "));
}

TEST_F(PingTest, PriorityBelowOneSkipsThePingAndSaysSo) {
    StartProvisioningHub({"localhost"}, {"127.0.0.1"});
    executer().SetWebSocketsPriority(0);
    const auto result = TestConnection::Ping(TargetOf(hub->Host(), hub->Port()), 10000, nullptr);
    EXPECT_EQ(result.code, 0u);
    EXPECT_EQ(result.text, "WebSocket Ping skipped: websockets priority [0] is below 1");
    const auto record = hub->Snapshot();
    EXPECT_TRUE(record.handshakes.empty());
    EXPECT_TRUE(record.failures.empty());
    EXPECT_EQ(record.opened, 0);
}

}  // namespace
