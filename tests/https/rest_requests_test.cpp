// The uninstallation notice against the loopback REST endpoint: the
// request's exact form with the agent's certificate, the mapping of the
// server's answers, and the input checks that keep a request from leaving.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Provision.Client.Lib/https/RestRequests.h"
#include "agent_store.h"
#include "certmgmt/ClientCertificateCache.h"
#include "core/settings/globals.h"
#include "core/text/rjson.h"
#include "https_support.h"
#include "netsys/AddressList.h"

namespace {

using ProvisionClientLib::SendAgentUninstalledRequest;

constexpr DWORD kRestFailed = 0xFFFFFFFF;

// The agent's certificate store holds the hub's agent certificate and CA,
// as after provisioning.
class RestRequestsTest : public httpstest::HttpsTest {
protected:
    void SetUp() override {
        HttpsTest::SetUp();
        store = std::make_unique<httpstest::AgentStore>();
        ASSERT_TRUE(ywCertMgmt::clientcertificatecache::instance()->hascertificates());
    }
    void TearDown() override {
        store.reset();
        HttpsTest::TearDown();
    }

    DWORD Send(const std::string& deviceId, const std::string& server, const std::string& port,
               std::string& text, const std::string& proxyUser = "",
               const std::string& proxyPassword = "") {
        return SendAgentUninstalledRequest(deviceId, server, port, proxyUser, proxyPassword, text);
    }

    std::unique_ptr<httpstest::AgentStore> store;
};

std::vector<std::string> Listed(int (*lister)(const utf_string&, ywnetsys::address_list_t&)) {
    ywnetsys::address_list_t addresses;
    EXPECT_EQ(lister("", addresses), 0);
    return std::vector<std::string>(addresses.begin(), addresses.end());
}

std::vector<std::string> Texts(const rapidjson::Value& array) {
    std::vector<std::string> texts;
    for (const auto& element : array.GetArray()) texts.push_back(element.GetString());
    return texts;
}

TEST_F(RestRequestsTest, NoticeIsOnePostInTheFixedFormWithTheAgentsCertificate) {
    StartEndpoint();
    std::string text = "stale";
    EXPECT_EQ(Send("dev-1", "127.0.0.1", Port(), text), 0u);
    EXPECT_EQ(text, "");

    const auto record = endpoint->Snapshot();
    ASSERT_EQ(record.requests.size(), 1u);
    const auto& request = record.requests[0];
    EXPECT_EQ(request.requestLine, "POST /zorvik/agentmanagement/api/AgentUninstalled HTTP/1.1");
    std::vector<std::string> names;
    for (const auto& header : request.headers) names.push_back(header.first);
    EXPECT_EQ(names,
              (std::vector<std::string>{"Host", "User-Agent", "Content-Type", "Content-Length"}));
    EXPECT_EQ(request.Header("Host"), "127.0.0.1");
    EXPECT_EQ(request.Header("User-Agent"), "Mozilla/5.0 (compatible; Astrel-Agent-Zorvik)");
    EXPECT_EQ(request.Header("Content-Type"), "text/plain");
    EXPECT_EQ(request.Header("Content-Length"), std::to_string(request.body.size()));
    EXPECT_EQ(request.clientCertificate,
              zvtesthub::HubCertificates::Pem(zvtesthub::HubCertificates::Agent()));

    rapidjson::Document body;
    body.Parse(request.body.c_str(), request.body.size());
    ASSERT_FALSE(body.HasParseError()) << request.body;
    ASSERT_TRUE(body.IsObject());
    std::vector<std::string> members;
    for (const auto& member : body.GetObject()) members.push_back(member.name.GetString());
    EXPECT_EQ(members, (std::vector<std::string>{"deviceId", "SID", "COMPUTERNAME", "IP4ADDRESS",
                                                 "IPADDRESS"}));
    auto* globals = ywCore::globals::instance();
    EXPECT_STREQ(body["deviceId"].GetString(), "dev-1");
    EXPECT_EQ(body["SID"].GetString(), globals->GetPropertyValue("COMPUTERTEXTUALSID").second);
    EXPECT_EQ(body["COMPUTERNAME"].GetString(), globals->GetPropertyValue("COMPUTERNAME").second);
    ASSERT_TRUE(body["IP4ADDRESS"].IsArray());
    ASSERT_TRUE(body["IPADDRESS"].IsArray());
    EXPECT_EQ(Texts(body["IP4ADDRESS"]), Listed(&ywnetsys::GetIp4Addresses));
    EXPECT_EQ(Texts(body["IPADDRESS"]), Listed(&ywnetsys::GetIpAddresses));
    EXPECT_TRUE(zvtest::AnyLogContains("Succeeded"));
}

TEST_F(RestRequestsTest, AnswersMapToCodeAndText) {
    StartEndpoint();
    struct Case {
        int status;
        std::string body;
        DWORD code;
        std::string text;
    };
    const std::string port = Port();
    const std::vector<Case> cases = {
        {200, "anything", 0, ""},
        {200, "", 0, ""},
        {404, "", kRestFailed,
         "HTTPS Connection to 127.0.0.1 on port " + port +
             " succeeded, but the Agent Management Service did not respond."},
        {407, "", kRestFailed, "Proxy authentication is required."},
        {500, "{\"error\":\"x\"}", kRestFailed, "Unexpected error : ."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        endpoint->Script(zvtesthub::RestReply::Status(c.status, c.body));
        std::string text;
        EXPECT_EQ(Send("dev-1", "127.0.0.1", port, text), c.code);
        EXPECT_EQ(text, c.text);
    }
    EXPECT_EQ(zvtest::LinesContaining("Failed, error [0xffffffff] : ").size(), 3u);
}

TEST_F(RestRequestsTest, RefusedConnectionGivesTheTransportFailure) {
    StartEndpoint();
    const std::string port = Port();
    endpoint->Stop();
    std::string text;
    EXPECT_EQ(Send("dev-1", "127.0.0.1", port, text), kRestFailed);
    const std::string prefix = "Unexpected error : ";
    ASSERT_GT(text.size(), prefix.size() + 1);
    EXPECT_EQ(text.substr(0, prefix.size()), prefix);
    EXPECT_EQ(text.back(), '.');
    EXPECT_NE(text.find("Connection refused"), std::string::npos) << text;
}

// The agent's CA vouches for the server certificate, but it names another
// host: the notice is not sent.
TEST_F(RestRequestsTest, ACertificateForAnotherHostFailsTheNotice) {
    zvtesthub::ServerCertificateOptions wanted;
    wanted.dnsNames = {"other.example"};
    StartEndpoint(zvtesthub::MakeServerCertificate(folder.str(), "other", wanted));
    std::string text;
    EXPECT_EQ(Send("dev-1", "localhost", Port(), text), kRestFailed);
    EXPECT_EQ(text.rfind("Unexpected error : ", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("Unexpected error : .").size());
    EXPECT_TRUE(endpoint->Snapshot().requests.empty());
}

TEST_F(RestRequestsTest, InputChecksSendNothing) {
    StartEndpoint();
    struct Case {
        std::string deviceId;
        std::string server;
        std::string port;
        std::string text;
    };
    const std::string port = Port();
    const std::vector<Case> cases = {
        {"dev-1", "  ", port, "Server IP address or hostname must be provided."},
        {"dev-1", "127.0.0.1", "", "Port must be provided."},
        {"dev-1", "127.0.0.1", " \t ", "Port must be provided."},
        {"dev-1", "127.0.0.1", "17778a", "Only digits are allowed in Port field"},
        {"dev-1", "127.0.0.1", "177 78", "Only digits are allowed in Port field"},
        {"", "127.0.0.1", port, "DeviceId must be provided."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " / [" + c.server + "] [" + c.port + "]");
        std::string text;
        EXPECT_EQ(Send(c.deviceId, c.server, c.port, text), kRestFailed);
        EXPECT_EQ(text, c.text);
    }
    EXPECT_EQ(endpoint->Snapshot().accepted, 0);
}

TEST_F(RestRequestsTest, BlanksAroundServerAndPortAreTrimmed) {
    StartEndpoint();
    std::string text;
    EXPECT_EQ(Send("dev-1", " 127.0.0.1\t", " " + Port() + " ", text), 0u) << text;
    ASSERT_EQ(endpoint->Snapshot().requests.size(), 1u);
    EXPECT_EQ(endpoint->Snapshot().requests[0].Header("Host"), "127.0.0.1");
}

TEST_F(RestRequestsTest, AnIpv6ServerIsBracketedAndReachedOnIt) {
    StartEndpoint(LocalhostCertificate(), true);
    std::string text;
    EXPECT_EQ(Send("dev-1", "::1", Port(), text), 0u) << text;
    ASSERT_EQ(endpoint->Snapshot().requests.size(), 1u);
    EXPECT_EQ(endpoint->Snapshot().requests[0].Header("Host"), "[::1]");
}

TEST_F(RestRequestsTest, ProxyCredentialsReachNoProxy) {
    StartEndpoint();
    zvtesthub::ProxyOptions options;
    options.user = "proxy-user";
    options.password = "proxy-secret-pw";
    StartProxy(options);
    std::string text;
    EXPECT_EQ(Send("dev-1", "127.0.0.1", Port(), text, "proxy-user", "proxy-secret-pw"), 0u)
        << text;
    EXPECT_EQ(proxy->Snapshot().accepted, 0);
    ASSERT_EQ(endpoint->Snapshot().requests.size(), 1u);
    EXPECT_FALSE(endpoint->Snapshot().requests[0].HasHeader("Proxy-Authorization"));
    EXPECT_FALSE(zvtest::AnyLogContains("proxy-secret-pw", zvtest::Part::Full));
}

}  // namespace
