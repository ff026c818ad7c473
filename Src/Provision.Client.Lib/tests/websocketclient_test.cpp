// The websocket client before it connects: the hub URL, the names in its
// log lines, Stop of a client never started, and a poll without a call.
#include <google/protobuf/stubs/logging.h>

#include <boost/asio/ssl/verify_context.hpp>

#include "Provision.Client.Lib/websocket/WebSocketClientBase.h"
#include "bare_ws_client.h"
#include "log_capture.h"

namespace {

using ProvisionClientLib::ConnectionTarget_t;
using ProvisionClientLib::WebSocketClientBase;

using IdleClient = zvtest::BareWebSocketClient;

ConnectionTarget_t Target(const std::string& address, const std::string& port) {
    ConnectionTarget_t target;
    target.address = address;
    target.port = port;
    return target;
}

class WebSocketClientTest : public zvtest::FreshLogCaptureTest {};

TEST_F(WebSocketClientTest, UrlAndNames) {
    const struct {
        const char* address;
        const char* deviceId;
        const char* uri;
        const char* display;
    } cases[] = {
        {"::1", "A.YWA", "wss://[::1]:8443/zorvik/agentmanagement/msg", "MessagingHub"},
        {"[fe80::1]", "A.YWA", "wss://[fe80::1]:8443/zorvik/agentmanagement/msg", "MessagingHub"},
        {"server.example", "A.YWA", "wss://server.example:8443/zorvik/agentmanagement/msg",
         "MessagingHub"},
        {"10.1.2.3", "", "wss://10.1.2.3:8443/zorvik/agentmanagement/msg", "Ping"},
    };
    for (const auto& c : cases) {
        zvtest::ClearLog();
        IdleClient client(Target(c.address, "8443"), "MessagingHub", "zorvik/agentmanagement/msg",
                          c.deviceId);
        EXPECT_EQ(client.GetUri(), c.uri);
        EXPECT_EQ(client.GetHubDisplayName(), c.display);
        EXPECT_EQ(client.GetHubName(), "MessagingHub");
        const auto lines =
            zvtest::LinesContaining(" - Hub [" + std::string(c.display) + "], URI [" + c.uri +
                                    "], connection deviceId [" + c.deviceId + "]");
        ASSERT_EQ(lines.size(), 1u) << c.address;
        EXPECT_EQ(lines[0].text.rfind("0x", 0), 0u) << lines[0].text;
    }
}

TEST_F(WebSocketClientTest, StopOfANewClientChangesNothing) {
    auto client = std::make_shared<IdleClient>(Target("127.0.0.1", "1"), "FilesHub",
                                               "zorvik/agentmanagement/files", "B.YWAF");
    for (int round = 0; round < 2; ++round) {
        zvtest::ClearLog();
        client->Stop(1000);
        EXPECT_TRUE(
            zvtest::AnyLogContains(" - Hub [FilesHub], already stopped or was not started"));
        EXPECT_FALSE(client->IsBound());
    }
    // Without a call a poll touches neither status nor data.
    RPC_STATUS status = 77;
    ywAsyncRpcCommon::ClientManifestExchangeData_ptr_t data;
    ywCore::manualresetevent wake;
    const auto polled = client->poll_async_exchange(status, data, 1000, wake.GetHandle(), nullptr);
    EXPECT_EQ(polled.first, 0xFFFFFFFFu);
    EXPECT_FALSE(polled.second);
    EXPECT_EQ(status, 77);
    EXPECT_EQ(data, nullptr);
    // Not owned by a shared pointer: Init refuses.
    IdleClient unowned(Target("127.0.0.1", "1"), "MessagingHub", "zorvik/agentmanagement/msg",
                       "C.YWA");
    EXPECT_THROW(unowned.Init(), std::bad_weak_ptr);
}

// A frame the peer sends that does not parse is reported in the agent's log
// only: the message library writes nothing of its own (to standard error),
// however many such frames come.
std::vector<std::string> g_protobufLines;

TEST_F(WebSocketClientTest, UnparsableFrameLeavesNoLineOfTheMessageLibrary) {
    g_protobufLines.clear();
    google::protobuf::LogHandler* const previous = google::protobuf::SetLogHandler(
        [](google::protobuf::LogLevel, const char*, int, const std::string& message) {
            g_protobufLines.push_back(message);
        });
    auto client = std::make_shared<IdleClient>(Target("127.0.0.1", "1"), "MessagingHub",
                                               "zorvik/agentmanagement/msg", "D.YWA");
    // An Exchange without its data field.
    client->OnBinaryMessage(
        std::string("\x12\x08\x0A\x01h\x12\x03"
                    "abc",
                    10));
    google::protobuf::SetLogHandler(previous);
    EXPECT_TRUE(zvtest::AnyLogContains("Failed to parse binary message [10] bytes"));
    EXPECT_TRUE(g_protobufLines.empty()) << g_protobufLines.front();
}

}  // namespace
