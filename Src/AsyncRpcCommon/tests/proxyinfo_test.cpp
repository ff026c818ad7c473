// Proxy settings: modes, URI building, loading and the log text.
#include "AsyncRpcCommon/config/ProxyInfo.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <string>

#include "core/security/securestring.h"
#include "rpc_test_support.h"

namespace {

using ywAsyncRpcCommon::ProxyInfo_t;

class ProxyInfoTest : public rpctest::RpcTest {
protected:
    void SetUp() override {
        RpcTest::SetUp();
        ywCore::SetCryptoProvider(std::make_shared<ywCore::Base64CryptoProvider>());
    }
};

TEST_F(ProxyInfoTest, UriIsBuiltFromTrimmedHostAndPort) {
    struct Case {
        const char* host;
        const char* port;
        bool ok;
        const char* uri;
    };
    const Case cases[] = {
        {" fe80::1 ", " 8080 ", true, "https://[fe80::1]:8080"},
        {"\tproxy.example\r\n", "3128", true, "https://proxy.example:3128"},
        {"[fe80::2]", "1", true, "https://[fe80::2]:1"},
        {"fe80::3]", "1", true, "https://fe80::3]:1"},
        {"host", " \t ", false, ""},
        {"", "80", false, ""},
    };
    for (const auto& c : cases) {
        ProxyInfo_t proxy;
        proxy.setUri("https://previous:1");
        EXPECT_EQ(proxy.setUri(c.host, c.port), c.ok) << c.host;
        EXPECT_EQ(proxy.GetUri(), c.uri) << c.host;
        EXPECT_EQ(proxy.GetMode(), ProxyInfo_t::disabled);
    }
    EXPECT_TRUE(zvtest::AnyLogContains(
        "proxy uri [https://[fe80::1]:8080], hostname [ fe80::1 ], port [ 8080 ]"));
    EXPECT_TRUE(
        zvtest::AnyLogContains("invalid proxy, proxy uri [], hostname [host], port [ \t ]"));
    ProxyInfo_t proxy;
    EXPECT_TRUE(proxy.setUri("h", -5));
    EXPECT_EQ(proxy.GetUri(), "https://h:-5");
}

TEST_F(ProxyInfoTest, ModeTextsAreExact) {
    EXPECT_EQ(ProxyInfo_t::ModeFromString("user_provided"), 3);
    EXPECT_EQ(ProxyInfo_t::ModeFromString("use_auto_discovery"), 1);
    EXPECT_EQ(ProxyInfo_t::ModeFromString("Disabled"), 0);
    EXPECT_EQ(ProxyInfo_t::ModeToString(2), "disabled");
    EXPECT_EQ(ProxyInfo_t::ModeToString(7), "use_default");
    EXPECT_EQ(ProxyInfo_t::ModeToString(-1), "use_default");
}

TEST_F(ProxyInfoTest, LoadingReadsModeUriAndCredentialButNeverShowsThePassword) {
    const std::string stored = ywCore::securestring("s3cr3t-pw").ToBase64();
    ywAsyncRpcCommon::param_map_t section = {{"ACCESSTYPE", "7"},
                                             {"uri", " https://p:1 "},
                                             {"username", "CORP\\alice"},
                                             {"password", stored}};
    const ProxyInfo_t proxy = ProxyInfo_t::LoadFromXmlParameters(section);
    EXPECT_EQ(proxy.GetMode(), 7);
    EXPECT_EQ(proxy.GetUri(), " https://p:1 ");
    ASSERT_TRUE(proxy.GetCredential());
    EXPECT_STREQ(proxy.GetCredential()->GetPassword(), "s3cr3t-pw");
    EXPECT_EQ(
        proxy.ToString(),
        "Use Proxy flag [1], hostname [ https://p:1 ], mode [7], domain [CORP], username [alice]");
    const ProxyInfo_t copy = proxy;
    EXPECT_EQ(copy.GetCredential(), proxy.GetCredential());
    for (const char* secret : {"s3cr3t-pw", stored.c_str()}) {
        EXPECT_FALSE(zvtest::AnyLogContains(secret)) << secret;
        EXPECT_EQ(proxy.ToString().find(secret), std::string::npos);
    }

    ywAsyncRpcCommon::param_map_t noPassword = {{"username", "bob"}};
    const ProxyInfo_t bob = ProxyInfo_t::LoadFromXmlParameters(noPassword);
    ASSERT_TRUE(bob.GetCredential());
    EXPECT_STREQ(bob.GetCredential()->GetPassword(), "");
    EXPECT_EQ(bob.ToString(), "Use Proxy flag [0], hostname [], mode [2], username [bob]");

    ywAsyncRpcCommon::param_map_t empty;
    zvtest::ClearLog();
    const ProxyInfo_t none = ProxyInfo_t::LoadFromXmlParameters(empty);
    EXPECT_EQ(none.GetMode(), 2);
    EXPECT_FALSE(none.GetCredential());
    EXPECT_TRUE(zvtest::AnyLogContains("proxy uri []"));

    ywAsyncRpcCommon::param_map_t bad = {{"accessType", "three"}};
    EXPECT_THROW(ProxyInfo_t::LoadFromXmlParameters(bad), boost::bad_lexical_cast);
}

// A password inside the address never reaches a log line or ToString; the
// rest of the address stays readable and the stored address is unchanged.
TEST_F(ProxyInfoTest, PasswordInTheAddressIsCensoredWhereverTheAddressIsShown) {
    struct Case {
        const char* uri;
        const char* shown;
        const char* secret;  // null: nothing to hide
    };
    const Case cases[] = {
        {"http://u:PASSWD1@host:8080", "http://u:*censored*@host:8080", "PASSWD1"},
        {"http://alice@host:8080", "http://alice@host:8080", nullptr},
        {"http://host:8080/path", "http://host:8080/path", nullptr},
        {"http://u:p@ss@host:3128", "http://u:*censored*@host:3128", "p@ss"},
        {"https://u:sl/ash@host/path", "https://u:*censored*@host/path", "sl/ash"},
        {"http://u:PASSWD2@[fe80::1]:8080", "http://u:*censored*@[fe80::1]:8080", "PASSWD2"},
        {"u:PASSWD3@proxy:8080", "u:*censored*@proxy:8080", "PASSWD3"},
        {"http://u:@host", "http://u:*censored*@host", nullptr},
    };
    for (const auto& c : cases) {
        zvtest::ClearLog();
        ProxyInfo_t proxy;
        proxy.setUri(c.uri);
        EXPECT_EQ(proxy.GetUri(), c.uri);
        EXPECT_TRUE(zvtest::AnyLogContains("proxy uri [" + std::string(c.shown) + "]")) << c.uri;
        EXPECT_NE(proxy.ToString().find("hostname [" + std::string(c.shown) + "]"),
                  std::string::npos)
            << proxy.ToString();
        ywAsyncRpcCommon::param_map_t section = {{"uri", c.uri}, {"username", "bob"}};
        EXPECT_EQ(ProxyInfo_t::LoadFromXmlParameters(section).GetUri(), c.uri);
        EXPECT_TRUE(zvtest::AnyLogContains(
            "loaded proxy parameters: Use Proxy flag [0], hostname [" + std::string(c.shown) + "]"))
            << c.uri;
        if (c.secret != nullptr) {
            EXPECT_FALSE(zvtest::AnyLogContains(c.secret)) << c.uri;
            EXPECT_EQ(proxy.ToString().find(c.secret), std::string::npos) << c.uri;
        }
    }

    // The host given apart from the port, valid and not.
    zvtest::ClearLog();
    ProxyInfo_t proxy;
    EXPECT_TRUE(proxy.setUri("u:PASSWD4@proxy", "8080"));
    EXPECT_EQ(proxy.GetUri(), "https://u:PASSWD4@proxy:8080");
    EXPECT_TRUE(
        zvtest::AnyLogContains("proxy uri [https://u:*censored*@proxy:8080], hostname "
                               "[u:*censored*@proxy], port [8080]"));
    EXPECT_TRUE(proxy.setUri("u:PASSWD6@fe80::1", "8080"));
    EXPECT_EQ(proxy.GetUri(), "https://u:PASSWD6@[fe80::1]:8080");
    EXPECT_TRUE(zvtest::AnyLogContains("proxy uri [https://u:*censored*@[fe80::1]:8080]"));
    EXPECT_FALSE(proxy.setUri("u:PASSWD5@proxy", " "));
    EXPECT_TRUE(zvtest::AnyLogContains(
        "invalid proxy, proxy uri [], hostname [u:*censored*@proxy], port [ ]"));
    for (const char* secret : {"PASSWD4", "PASSWD5", "PASSWD6"}) {
        EXPECT_FALSE(zvtest::AnyLogContains(secret)) << secret;
    }
}

}  // namespace
