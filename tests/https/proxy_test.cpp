// Requests through the loopback CONNECT proxy: when a proxy is used, the
// CONNECT request's bytes, proxy authentication, and the proxy URI's form.
#include <memory>
#include <string>

#include "core/security/credential.h"
#include "core/text/codecs.h"
#include "https_support.h"

namespace httpstest {
namespace {

using ywAsyncRpcCommon::ProxyInfo_t;

ProxyInfo_t ProxyOf(std::int32_t mode, const std::string& uri, const char* user = nullptr,
                    const char* password = nullptr) {
    ProxyInfo_t proxy;
    proxy.SetMode(mode);
    proxy.setUri(uri);
    if (user != nullptr) {
        proxy.SetCredential(std::make_shared<ywCore::credential>("", user, password));
    }
    return proxy;
}

TEST_F(HttpsTest, OnlyUserProvidedModeUsesTheProxyAndOtherModesReadDisabledAfterwards) {
    StartEndpoint();
    zvtesthub::ProxyOptions options;
    options.user = "u";
    options.password = "p";
    StartProxy(options);
    for (const std::int32_t mode :
         {ProxyInfo_t::use_default, ProxyInfo_t::use_auto_discovery, ProxyInfo_t::disabled}) {
        ZvHttp client("127.0.0.1", Port(), ProxyOf(mode, proxy->Url(), "u", "p"));
        std::string response;
        EXPECT_EQ(Request(client, zv::rjson::object(), response).status, 200) << mode;
        EXPECT_EQ(client.GetProxyInfo().GetMode(), ProxyInfo_t::disabled) << mode;
    }
    EXPECT_EQ(proxy->Snapshot().accepted, 0);
    EXPECT_EQ(endpoint->Snapshot().requests.size(), 3u);
}

TEST_F(HttpsTest, UserProvidedModeTunnelsWithBasicCredentials) {
    StartEndpoint();
    zvtesthub::ProxyOptions options;
    options.user = "u";
    options.password = "p";
    StartProxy(options);
    ZvHttp client("127.0.0.1", Port(), ProxyOf(ProxyInfo_t::user_provided, proxy->Url(), "u", "p"));
    std::string response;
    endpoint->Script(RestReply::Status(200, "through"));
    const auto result = Request(client, zv::rjson::object(), response);
    EXPECT_EQ(result.status, 200) << result.message;
    EXPECT_EQ(response, "through");
    EXPECT_EQ(client.GetProxyInfo().GetMode(), ProxyInfo_t::user_provided);

    const auto record = proxy->Snapshot();
    ASSERT_EQ(record.requests.size(), 1u);
    const std::string target = "127.0.0.1:" + Port();
    EXPECT_EQ(record.requests[0].head, "CONNECT " + target + " HTTP/1.1\r\n" + "Host: " + target +
                                           "\r\n" + "Proxy-Connection: Keep-Alive\r\n" +
                                           "Proxy-Authorization: Basic dTpw");
    EXPECT_EQ(record.tunnels, 1);
    ASSERT_EQ(endpoint->Snapshot().requests.size(), 1u);
    // The server sees its own host, not the proxy.
    EXPECT_EQ(endpoint->Snapshot().requests[0].Header("Host"), "127.0.0.1");
}

TEST_F(HttpsTest, ProxyCredentialsOfAnyLengthStayOneLineAndEmptyOnesAreStillSent) {
    StartEndpoint();
    StartProxy(zvtesthub::ProxyOptions());
    const std::string longPassword(300, 'x');
    const struct {
        const char* user;
        std::string password;
    } cases[] = {{"", ""}, {"user", longPassword}};
    for (const auto& c : cases) {
        ZvHttp client(
            "127.0.0.1", Port(),
            ProxyOf(ProxyInfo_t::user_provided, proxy->Url(), c.user, c.password.c_str()));
        std::string response;
        EXPECT_EQ(Request(client, zv::rjson::object(), response).status, 200);
    }
    const auto record = proxy->Snapshot();
    ASSERT_EQ(record.requests.size(), 2u);
    EXPECT_EQ(record.requests[0].Header("Proxy-Authorization"), "Basic Og==");
    const std::string plain = "user:" + longPassword;
    EXPECT_EQ(record.requests[1].Header("Proxy-Authorization"),
              "Basic " + ywCore::Base64Encode(reinterpret_cast<const unsigned char*>(plain.data()),
                                              plain.size(), false));
    // One line: the head has exactly its four lines.
    const std::string& head = record.requests[1].head;
    EXPECT_EQ(std::count(head.begin(), head.end(), '\n'), 3) << head;
}

TEST_F(HttpsTest, WrongProxyCredentialsFailWithTheProxysReasonAndNoLineShowsTheSecret) {
    StartEndpoint();
    zvtesthub::ProxyOptions options;
    options.user = "u";
    options.password = "right";
    StartProxy(options);
    const std::string password = "s3cr3t-Pa55";
    ZvHttp client("127.0.0.1", Port(),
                  ProxyOf(ProxyInfo_t::user_provided, proxy->Url(), "u", password.c_str()));
    std::string response = "unchanged";
    const auto result = Request(client, zv::rjson::object(), response);
    EXPECT_EQ(result.status, 417);
    EXPECT_NE(result.message.find("Proxy Authentication Required"), std::string::npos)
        << result.message;
    EXPECT_EQ(response, "unchanged");
    EXPECT_EQ(endpoint->Snapshot().accepted, 0);

    const std::string plain = "u:" + password;
    const std::string encoded = ywCore::Base64Encode(
        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), false);
    EXPECT_FALSE(zvtest::LogTexts().empty());
    EXPECT_FALSE(zvtest::AnyLogContains(password, zvtest::Part::Full));
    EXPECT_FALSE(zvtest::AnyLogContains(encoded, zvtest::Part::Full));
}

TEST_F(HttpsTest, AProxyUriMustBeSchemeHostAndPort) {
    StartEndpoint();
    StartProxy(zvtesthub::ProxyOptions());
    const std::string port = std::to_string(proxy->Port());
    const struct {
        std::string uri;
        bool valid;
    } cases[] = {
        {"", false},
        {"127.0.0.1:" + port, false},
        {"http://proxy", false},
        {"http://proxy:abc", false},
        {"http://127.0.0.1:0", false},
        {"http://127.0.0.1:65536", false},
        {"http://127.0.0.1:" + port + "/", false},
        {"http://u:p@127.0.0.1:" + port, false},
        {"http://[127.0.0.1]:" + port, false},
        {"http://127.0.0.1:" + port, true},
    };
    for (const auto& c : cases) {
        ZvHttp client("127.0.0.1", Port(), ProxyOf(ProxyInfo_t::user_provided, c.uri));
        std::string response;
        const auto result = Request(client, zv::rjson::object(), response);
        if (c.valid) {
            EXPECT_EQ(result.status, 200) << c.uri << ": " << result.message;
        } else {
            EXPECT_EQ(result.status, 417) << c.uri;
            EXPECT_EQ(result.message, "Wrong Proxy Settings") << c.uri;
        }
    }
    // Only the valid one reached the proxy.
    EXPECT_EQ(proxy->Snapshot().accepted, 1);
}

TEST_F(HttpsTest, ABracketedIpv6ProxyIsReachedWithoutItsBrackets) {
    StartEndpoint(LocalhostCertificate(), true);
    zvtesthub::ProxyOptions options;
    options.ipv6 = true;
    StartProxy(options);
    ASSERT_EQ(proxy->Url().rfind("http://[::1]:", 0), 0u);
    ZvHttp client("[::1]", Port(), ProxyOf(ProxyInfo_t::user_provided, proxy->Url()));
    std::string response;
    const auto result = Request(client, zv::rjson::object(), response);
    EXPECT_EQ(result.status, 200) << result.message;
    ASSERT_EQ(proxy->Snapshot().requests.size(), 1u);
    EXPECT_EQ(proxy->Snapshot().requests[0].requestLine, "CONNECT [::1]:" + Port() + " HTTP/1.1");
    ASSERT_EQ(endpoint->Snapshot().requests.size(), 1u);
    EXPECT_EQ(endpoint->Snapshot().requests[0].Header("Host"), "[::1]");
}

}  // namespace
}  // namespace httpstest
