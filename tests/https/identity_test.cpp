// The server's identity: the certificate must name the server the client
// asked for, a host name goes out as SNI (an address never does), and the
// client certificate that the caller loads is presented.
#include <string>

#include "https_support.h"

namespace httpstest {
namespace {

TEST_F(HttpsTest, TheServerIsCheckedByNameOrAddressAndOnlyNamesAreSentAsSni) {
    StartEndpoint();
    const struct {
        const char* server;
        const char* sni;
    } cases[] = {
        {"localhost", "localhost"},
        {"127.0.0.1", ""},
    };
    for (const auto& c : cases) {
        ZvHttp client(c.server, Port(), DirectProxy());
        std::string response;
        const auto result = Request(client, zv::rjson::object(), response);
        EXPECT_EQ(result.status, 200) << c.server << ": " << result.message;
    }
    const auto record = endpoint->Snapshot();
    ASSERT_EQ(record.requests.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(record.requests[i].sni, cases[i].sni) << cases[i].server;
        EXPECT_EQ(record.requests[i].Header("Host"), cases[i].server);
    }
}

TEST_F(HttpsTest, ATrustedCertificateForAnotherHostIsRefused) {
    zvtesthub::ServerCertificateOptions wanted;
    wanted.commonName = "other.example";
    wanted.dnsNames = {"other.example"};
    StartEndpoint(zvtesthub::MakeServerCertificate(folder.str(), "other", wanted));
    for (const char* server : {"localhost", "127.0.0.1"}) {
        ZvHttp client(server, Port(), DirectProxy());
        std::string response = "unchanged";
        const auto result = Request(client, zv::rjson::object(), response);
        EXPECT_EQ(result.status, 417) << server;
        EXPECT_EQ(result.message.rfind("handshake : ", 0), 0u) << server << ": " << result.message;
        EXPECT_EQ(response, "unchanged");
    }
    EXPECT_TRUE(endpoint->Snapshot().requests.empty());
}

TEST_F(HttpsTest, ACertificateOfAnUntrustedIssuerIsRefused) {
    zvtesthub::ServerCertificateOptions wanted;
    wanted.dnsNames = {"localhost"};
    wanted.issuer = zvtesthub::ServerCertificateOptions::Issuer::SelfSigned;
    StartEndpoint(zvtesthub::MakeServerCertificate(folder.str(), "self", wanted));
    ZvHttp client("localhost", Port(), DirectProxy());
    std::string response;
    const auto result = Request(client, zv::rjson::object(), response);
    EXPECT_EQ(result.status, 417);
    EXPECT_NE(result.message.find("certificate verify failed"), std::string::npos)
        << result.message;
}

TEST_F(HttpsTest, TheLoadedClientCertificateIsPresented) {
    StartEndpoint();
    auto context = ProvisionClientLib::MakeClientSslContext("tls12", "DEFAULT");
    ProvisionClientLib::SetCertContexts(
        *context,
        ContextOf(zvtesthub::HubCertificates::Agent(), zvtesthub::HubCertificates::AgentKey()),
        ContextOf(zvtesthub::HubCertificates::Ca()));
    ZvHttp client("localhost", Port(), DirectProxy());
    std::string response;
    const auto result = client.MakeSyncJsonRequest(kApiPath, "AgentUninstalled", true, *context,
                                                   zv::rjson::object(), response);
    EXPECT_EQ(result.status, 200) << result.message;
    ASSERT_EQ(endpoint->Snapshot().requests.size(), 1u);
    EXPECT_EQ(endpoint->Snapshot().requests[0].clientCertificate,
              zvtesthub::HubCertificates::Pem(zvtesthub::HubCertificates::Agent()));
    EXPECT_TRUE(zvtest::AnyLogContains("loading SSL handshake certificate/private key."));
    EXPECT_TRUE(zvtest::AnyLogContains("loading peer certificate."));
}

TEST_F(HttpsTest, AKeyThatDoesNotMatchTheCertificateIsLoggedNotThrown) {
    auto context = ProvisionClientLib::MakeClientSslContext("tls12", "DEFAULT");
    ProvisionClientLib::SetCertContexts(
        *context,
        ContextOf(zvtesthub::HubCertificates::Agent(), zvtesthub::HubCertificates::StrangerKey()),
        ywCertMgmt::AutoCertContext_t());
    EXPECT_TRUE(zvtest::AnyLogContains(
        "loading SSL handshake certificate/private key failed, error code [0x9]"));
}

}  // namespace
}  // namespace httpstest
