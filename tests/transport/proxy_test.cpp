// Connections through the CONNECT proxy: the request and its credentials,
// what the logs never show, and the modes that connect directly.
#include "transport_support.h"

namespace transporttest {
namespace {

class ProxyTest : public HubTest {
protected:
    void StartProxy() {
        zvtesthub::ProxyOptions options;
        options.user = "proxy-user";
        options.password = "s3cret-Pa55";
        proxy = std::make_unique<zvtesthub::TestProxy>(options);
        proxy->Start();
    }
};

TEST_F(ProxyTest, ModesUriAndCredentials) {
    using Mode = ywAsyncRpcCommon::ProxyInfo_t::Mode;
    const struct {
        const char* name;
        Mode mode;
        bool uri;              // the proxy's URI set, else empty
        const char* password;  // nullptr: no credential
        bool connects;
        int proxyStatus;  // what the proxy answered; 0: it saw nothing
        const char* logged;
    } cases[] = {
        {"user_provided with credentials", Mode::user_provided, true, "s3cret-Pa55", true, 200,
         nullptr},
        {"use_default with credentials", Mode::use_default, true, "s3cret-Pa55", true, 200,
         nullptr},
        {"wrong credentials", Mode::user_provided, true, "wr0ng-Pa55", false, 407, nullptr},
        {"no credentials", Mode::user_provided, true, nullptr, false, 407, nullptr},
        {"user_provided without URI", Mode::user_provided, false, "s3cret-Pa55", true, 0,
         "proxy configuration is user_defined but <uri> is empty : uri []."},
        {"disabled with a URI", Mode::disabled, true, "s3cret-Pa55", true, 0, nullptr},
    };
    StartHub();
    StartProxy();
    const std::string base64 = zvtesthub::BasicCredentials("proxy-user", "s3cret-Pa55").substr(6);
    std::size_t requests = 0;
    int handshakes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::ClearLog();
        MakeClient();
        client->proxy.SetMode(c.mode);
        if (c.uri) client->proxy.setUri(proxy->Url());
        if (c.password != nullptr) {
            client->proxy.SetCredential(
                std::make_shared<ywCore::credential>("proxy-user", c.password));
        }
        bool started = true;
        try {
            client->Start(10000, nullptr);
        } catch (const std::exception&) {
            started = false;
        }
        EXPECT_EQ(started, c.connects);
        if (c.connects) ++handshakes;
        EXPECT_EQ(hub->Snapshot().handshakes.size(), static_cast<std::size_t>(handshakes));

        const zvtesthub::ProxyRecord record = proxy->Snapshot();
        if (c.proxyStatus == 0) {
            EXPECT_EQ(record.requests.size(), requests);
        } else {
            ASSERT_EQ(record.requests.size(), ++requests);
            const zvtesthub::ProxyRequest& request = record.requests.back();
            EXPECT_EQ(request.status, c.proxyStatus);
            EXPECT_EQ(request.requestLine,
                      "CONNECT 127.0.0.1:" + std::to_string(hub->Port()) + " HTTP/1.1");
            if (c.password != nullptr) {
                EXPECT_EQ(request.Header("Proxy-Authorization"),
                          zvtesthub::BasicCredentials("proxy-user", c.password));
            }
        }
        if (c.logged != nullptr) {
            const auto lines = zvtest::LinesContaining(c.logged);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, ywCore::logger::error);
        }
        client->Unbind();
        // Verbose logging of the agent and the library: neither the
        // password nor its Base64 form.
        const std::string password = c.password != nullptr ? c.password : "s3cret-Pa55";
        const std::string sent = zvtesthub::BasicCredentials("proxy-user", password).substr(6);
        for (const auto& line : zvtest::CapturedLog()) {
            EXPECT_EQ(line.full.find(password), std::string::npos) << line.full;
            EXPECT_EQ(line.full.find(sent), std::string::npos) << line.full;
            EXPECT_EQ(line.full.find(base64), std::string::npos) << line.full;
        }
    }
}

}  // namespace
}  // namespace transporttest
