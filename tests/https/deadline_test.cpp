// Each step of a request has a deadline: a server or proxy that accepts and
// then says nothing fails the request soon after the step's limit.
#include <chrono>
#include <string>

#include "https_support.h"

namespace httpstest {
namespace {

using ywAsyncRpcCommon::ProxyInfo_t;

constexpr std::uint64_t kLoweredMs = 300;

TEST_F(HttpsTest, AStalledPeerFailsTheStepWhenItsDeadlinePasses) {
    ProvisionClientLib::kHttpStepTimeoutMs = kLoweredMs;
    StartEndpoint();
    zvtesthub::ProxyOptions stalling;
    stalling.stall = true;
    StartProxy(stalling);
    ProxyInfo_t viaProxy;
    viaProxy.SetMode(ProxyInfo_t::user_provided);
    viaProxy.setUri(proxy->Url());

    const struct {
        const char* name;
        RestReply reply;
        ProxyInfo_t proxy;
        const char* step;
    } cases[] = {
        {"no handshake", RestReply::StalledHandshake(), DirectProxy(), "handshake"},
        {"no answer", RestReply::StalledAnswer(), DirectProxy(), "read"},
        {"no CONNECT answer", RestReply::Status(200), viaProxy, "proxy connect"},
    };
    for (const auto& c : cases) {
        endpoint->Script(c.reply);
        ZvHttp client("127.0.0.1", Port(), c.proxy);
        std::string response = "unchanged";
        const auto start = std::chrono::steady_clock::now();
        const auto result = Request(client, zv::rjson::object(), response);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(result.status, 417) << c.name;
        EXPECT_EQ(result.message, std::string(c.step) + " : Connection timed out") << c.name;
        EXPECT_EQ(response, "unchanged") << c.name;
        EXPECT_GE(elapsed, std::chrono::milliseconds(kLoweredMs)) << c.name;
        // Far below the 30 s of the default limit; loose for loaded machines.
        EXPECT_LT(elapsed, std::chrono::seconds(10)) << c.name;
    }
    EXPECT_EQ(proxy->Snapshot().requests.size(), 1u);
}

}  // namespace
}  // namespace httpstest
