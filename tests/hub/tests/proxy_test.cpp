// The CONNECT proxy: basic authentication, the recorded request head, the
// tunnel to the hub, and the requests it refuses.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "TestProxy.h"
#include "hub_test_support.h"

namespace {

using namespace hubtest;
using zvtesthub::ProxyRecord;
using zvtesthub::RawClient;
using zvtesthub::TestHub;
using zvtesthub::TestProxy;

// The proxy's status line for a request head sent over a plain socket.
std::string StatusLineFor(const TestProxy& proxy, const std::string& head) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address(proxy.Host()), proxy.Port()});
    boost::asio::write(socket, boost::asio::buffer(head));
    boost::asio::streambuf response;
    boost::asio::read_until(socket, response, "\r\n");
    std::string line;
    std::istream in(&response);
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override { hub.Start(); }

    HubFiles files;
    TestHub hub{HubOptionsFor(files)};
};

TEST_F(ProxyTest, AsksForBasicCredentialsAndTunnelsWithTheRightOnes) {
    zvtesthub::ProxyOptions options;
    options.user = "proxy-user";
    options.password = "s3cret:pw";
    TestProxy proxy(options);
    proxy.Start();
    const struct {
        const char* name;
        std::string user;
        std::string password;
        int status;
    } cases[] = {
        {"no credentials", "", "", 407},
        {"wrong password", "proxy-user", "wrong", 407},
        {"wrong user", "someone", "s3cret:pw", 407},
        {"right credentials", "proxy-user", "s3cret:pw", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = ClientFor(files, hub.Url(MsgPath(), "x"));
        client.proxy = proxy.Url();
        client.proxyUser = c.user;
        client.proxyPassword = c.password;
        RawClient raw;
        EXPECT_EQ(raw.Connect(client, 5s), c.status == 200) << raw.FailureText();
        const auto request = proxy.Snapshot().requests.back();
        EXPECT_EQ(request.status, c.status);
        EXPECT_EQ(request.requestLine,
                  "CONNECT 127.0.0.1:" + std::to_string(hub.Port()) + " HTTP/1.1");
        EXPECT_EQ(request.Header("Proxy-Authorization"),
                  c.user.empty() ? "" : zvtesthub::BasicCredentials(c.user, c.password));
        EXPECT_EQ(request.head.rfind(request.requestLine + "\r\n", 0), 0u) << request.head;
    }
    // Only the authenticated connection reached the hub.
    const auto record = proxy.Snapshot();
    EXPECT_EQ(record.accepted, 4);
    EXPECT_EQ(record.tunnels, 1);
    EXPECT_GT(record.bytesUp, 0u);
    EXPECT_GT(record.bytesDown, 0u);
    EXPECT_EQ(hub.Snapshot().handshakes.size(), 1u);
}

TEST_F(ProxyTest, WithoutCredentialsConfiguredEveryLoopbackTargetIsTunnelled) {
    TestProxy proxy;
    proxy.Start();
    auto client = ClientFor(files, hub.Url(MsgPath(), "x"));
    client.proxy = proxy.Url();
    RawClient raw;
    ASSERT_TRUE(raw.Connect(client, 5s)) << raw.FailureText();
    ASSERT_TRUE(raw.SendBinary(RegisterFrame()));
    ASSERT_TRUE(raw.WaitForMessages(1, 5s));
    EXPECT_EQ(proxy.Snapshot().requests.at(0).status, 200);

    // Stopping the proxy ends its tunnels.
    proxy.Stop();
    EXPECT_TRUE(raw.WaitClosed(5s));
}

TEST_F(ProxyTest, RefusesOtherMethodsAndTargetsOffTheLoopback) {
    TestProxy proxy;
    proxy.Start();
    const struct {
        const char* head;
        const char* status;
    } cases[] = {
        {"GET http://127.0.0.1/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"CONNECT 192.0.2.1:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden"},
        {"CONNECT example.invalid:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden"},
        // A loopback port nobody listens on: the listener of the hub that
        // is stopped below.
        {nullptr, "HTTP/1.1 502 Bad Gateway"},
    };
    TestHub gone(HubOptionsFor(files));
    gone.Start();
    const std::string goneTarget = "127.0.0.1:" + std::to_string(gone.Port());
    gone.Stop();
    for (const auto& c : cases) {
        const std::string head = c.head ? c.head : "CONNECT " + goneTarget + " HTTP/1.1\r\n\r\n";
        SCOPED_TRACE(head);
        EXPECT_EQ(StatusLineFor(proxy, head), c.status);
    }
    EXPECT_EQ(proxy.Snapshot().tunnels, 0);
}

TEST(ProxyCredentialsTest, BasicCredentialsAreTheBase64OfUserColonPassword) {
    EXPECT_EQ(zvtesthub::BasicCredentials("Aladdin", "open sesame"),
              "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(zvtesthub::BasicCredentials("", ""), "Basic Og==");
}

}  // namespace
