// The credential test against the loopback REST endpoint: the request it
// sends, how each answer maps to a code and a text, the preparation of
// server and port, the interactive verifier on the way, and the proxy form.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Provision.Client.Lib/provisioning/TestConnection.h"
#include "agent_store.h"
#include "https_support.h"

namespace {

using ProvisionClientLib::TestConnection;
using ProvisionClientLib::ZvHttp;
using zvtesthub::RestReply;

constexpr DWORD kFailed = 0xFFFFFFFF;

class CredentialsTest : public httpstest::HttpsTest {
protected:
    void TearDown() override {
        store.reset();
        HttpsTest::TearDown();
    }

    // A verifier whose prompt counts its calls and answers as told.
    ZvHttp::InteractiveVerifier Verifier(bool answer = false) {
        return ZvHttp::InteractiveVerifier([this, answer](const ZvHttp::PeerCertificate&) {
            ++prompts;
            return answer;
        });
    }
    DWORD Test(const std::string& server, const std::string& port, const std::string& user,
               const std::string& password, ZvHttp::InteractiveVerifier& verifier,
               std::string& text) {
        return TestConnection::TestAMSCredentials(server, port, user, password,
                                                  httpstest::DirectProxy(), verifier, text);
    }

    // The agent's store: the test CA reaches the context as the trusted
    // peer certificate.
    std::unique_ptr<httpstest::AgentStore> store = std::make_unique<httpstest::AgentStore>();
    int prompts = 0;
};

TEST_F(CredentialsTest, AnswersMapToCodeAndText) {
    StartEndpoint();
    const std::string port = Port();
    struct Case {
        RestReply reply;
        DWORD code;
        std::string text;
    };
    const std::vector<Case> cases = {
        {RestReply::Status(200, R"({"success":true})"), 0, ""},
        {RestReply::Status(200, R"({"success":false})"), kFailed, ""},
        {RestReply::Status(200, R"({"success":null,"message":null})"), kFailed, ""},
        {RestReply::Status(200, R"({"success":false,"message":"bad"})"), kFailed, "bad"},
        {RestReply::Status(200, R"({"success":"yes"})"), 9,
         "JSON value is not a boolean.  Cannot convert it to a bool."},
        {RestReply::Status(200, R"({"success":false,"message":5})"), 9,
         "JSON value is not a string.  Cannot convert it to a string."},
        {RestReply::Status(200, "not json"), 9, "Invalid value."},
        {RestReply::Status(404), kFailed,
         "HTTPS Connection to 127.0.0.1 on port " + port +
             " succeeded, but the Agent Management Service did not respond."},
        {RestReply::Status(407), kFailed, "Proxy authentication is required."},
        {RestReply::Status(503), kFailed,
         "Failed connecting to server: unexpected error response."},
    };
    auto verifier = Verifier();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.body + " " + std::to_string(c.reply.status));
        endpoint->Script(c.reply);
        std::string text = "stale";
        EXPECT_EQ(Test("127.0.0.1", port, "u", "", verifier, text), c.code);
        EXPECT_EQ(text, c.text);

        const auto record = endpoint->Snapshot();
        ASSERT_FALSE(record.requests.empty());
        const auto& request = record.requests.back();
        EXPECT_EQ(request.requestLine,
                  "POST /zorvik/agentmanagement/api/ValidateCredentials HTTP/1.1");
        // An empty password is sent as it is.
        EXPECT_EQ(request.body, R"({"username":"u","password":""})");
        EXPECT_EQ(request.clientCertificate, "");
    }
    // The CA of the agent's store made the chain trusted: nobody was asked.
    EXPECT_EQ(prompts, 0);
    EXPECT_TRUE(
        zvtest::AnyLogContains("failed, status [Service Unavailable], server [127.0.0.1], "
                               "port [" +
                               port +
                               "], message [Failed connecting to server: unexpected error "
                               "response.]"));
    EXPECT_TRUE(
        zvtest::AnyLogContains("failed, server [127.0.0.1], port [" + port + "], message: bad"));
}

TEST_F(CredentialsTest, ServerAndPortArePreparedAndChecked) {
    StartEndpoint();
    endpoint->SetDefaultReply(RestReply::Status(200, R"({"success":true})"));
    auto verifier = Verifier();
    std::string text;
    EXPECT_EQ(Test(" 127.0.0.1\t", " " + Port() + " ", "u", "p", verifier, text), 0u) << text;
    ASSERT_EQ(endpoint->Snapshot().requests.size(), 1u);
    EXPECT_EQ(endpoint->Snapshot().requests[0].Header("Host"), "127.0.0.1");

    struct Case {
        std::string server;
        std::string port;
        std::string user;
        DWORD code;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", Port(), "", kFailed, "Username is Required"},
        {"127.0.0.1", "177 78", "u", 6, "Port Number is Not Valid"},
        {"  ", Port(), "u", 6, "Server IP Address or Hostname is required"},
        {"127.0.0.1", " ", "u", 6, "Port is Required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Test(c.server, c.port, c.user, "p", verifier, text), c.code);
        EXPECT_EQ(text, c.text);
    }
    EXPECT_EQ(endpoint->Snapshot().accepted, 1);
}

TEST_F(CredentialsTest, AnIpv6ServerIsBracketed) {
    StartEndpoint(LocalhostCertificate(), true);
    endpoint->SetDefaultReply(RestReply::Status(200, R"({"success":true})"));
    auto verifier = Verifier();
    std::string text;
    EXPECT_EQ(Test("::1", Port(), "u", "p", verifier, text), 0u) << text;
    ASSERT_EQ(endpoint->Snapshot().requests.size(), 1u);
    EXPECT_EQ(endpoint->Snapshot().requests[0].Header("Host"), "[::1]");
}

TEST_F(CredentialsTest, ATrustedUnverifiedServerIsRememberedAndARefusalFails) {
    zvtesthub::ServerCertificateOptions wanted;
    wanted.dnsNames = {"localhost"};
    wanted.ipAddresses = {"127.0.0.1"};
    wanted.issuer = zvtesthub::ServerCertificateOptions::Issuer::SelfSigned;
    StartEndpoint(zvtesthub::MakeServerCertificate(folder.str(), "self", wanted));
    endpoint->SetDefaultReply(RestReply::Status(200, R"({"success":true})"));

    auto trusting = Verifier(true);
    std::string text;
    EXPECT_EQ(Test("127.0.0.1", Port(), "u", "p", trusting, text), 0u) << text;
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(Test("127.0.0.1", Port(), "u", "p", trusting, text), 0u) << text;
    EXPECT_EQ(prompts, 1);

    auto refusing = Verifier(false);
    EXPECT_EQ(Test("127.0.0.1", Port(), "u", "p", refusing, text), kFailed);
    EXPECT_EQ(prompts, 2);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(endpoint->Snapshot().requests.size(), 2u);
}

TEST_F(CredentialsTest, ProxyFormTunnelsOnlyForAUserProvidedProxy) {
    StartEndpoint();
    endpoint->SetDefaultReply(RestReply::Status(200, R"({"success":true})"));
    StartProxy(zvtesthub::ProxyOptions());
    const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy->Port());
    auto verifier = Verifier();
    std::string text;

    // A URI without scheme takes the default one.
    EXPECT_EQ(TestConnection::TestAMSCredentialsWithProxy("127.0.0.1", Port(), "u", "p",
                                                          "user_provided", proxyAddress, "http",
                                                          "pu", "pp", verifier, text),
              0u)
        << text;
    auto record = proxy->Snapshot();
    ASSERT_EQ(record.requests.size(), 1u);
    EXPECT_EQ(record.requests[0].requestLine, "CONNECT 127.0.0.1:" + Port() + " HTTP/1.1");
    EXPECT_EQ(record.requests[0].Header("Proxy-Authorization"), "Basic cHU6cHA=");

    EXPECT_EQ(TestConnection::TestAMSCredentialsWithProxy("127.0.0.1", Port(), "u", "p", "disabled",
                                                          proxyAddress, "http", "pu", "pp",
                                                          verifier, text),
              0u)
        << text;
    EXPECT_EQ(proxy->Snapshot().requests.size(), 1u);
    EXPECT_EQ(endpoint->Snapshot().requests.size(), 2u);
    EXPECT_FALSE(zvtest::AnyLogContains("cHU6cHA=", zvtest::Part::Full));
}

}  // namespace
