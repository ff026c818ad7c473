// The hub in scripted mode, seen from a bare websocket client: what it
// records of a connection, which connections it takes, how it answers
// register frames and calls, and its direct sends.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "closed_port.h"
#include "hub_test_support.h"

namespace {

using namespace hubtest;
using zvtesthub::Action;
using zvtesthub::HubRecord;
using zvtesthub::RawClient;
using zvtesthub::TestHub;

class ScriptedHubTest : public ::testing::Test {
protected:
    void SetUp() override { hub->Start(); }

    // An open client on the messaging path, open on the hub's side too (the
    // client may see its open before the hub's open handler has run).
    std::unique_ptr<RawClient> Connect(const std::string& clientId = "agent-1") {
        const int opened = hub->Snapshot().opened;
        auto client = std::make_unique<RawClient>();
        EXPECT_TRUE(client->Connect(ClientFor(files, hub->Url(MsgPath(), clientId)), 5s))
            << client->FailureText();
        EXPECT_TRUE(hub->WaitUntil([&](const HubRecord& r) { return r.opened > opened; }, 5s));
        return client;
    }

    HubFiles files;
    std::unique_ptr<TestHub> hub = std::make_unique<TestHub>(HubOptionsFor(files));
};

TEST_F(ScriptedHubTest, RecordsHandshakeFramesAndCloseAndAnswersRegisterWithItsServerId) {
    hub->SetServerId("SERVER-7.ZUR");
    auto options = ClientFor(files, hub->Url(MsgPath(), "abc"));
    options.headers["User-Agent"] = "probe/1.0";
    RawClient client;
    ASSERT_TRUE(client.Connect(options, 5s)) << client.FailureText();
    ASSERT_TRUE(client.SendBinary(RegisterFrame()));
    ASSERT_TRUE(client.WaitForMessages(1, 5s));

    AgentWebSocketMessages::WebSocketMessage answer;
    ASSERT_TRUE(answer.ParseFromString(client.Messages()[0].payload));
    ASSERT_TRUE(answer.has_register_client());
    EXPECT_EQ(answer.register_client().serverid(), "SERVER-7.ZUR");
    EXPECT_FALSE(answer.has_exchange());

    ASSERT_TRUE(client.Close(1001, "", 5s));
    ASSERT_TRUE(hub->WaitForCloses(1, 5s));
    const HubRecord record = hub->Snapshot();
    ASSERT_EQ(record.handshakes.size(), 1u);
    EXPECT_EQ(record.handshakes[0].requestLine,
              "GET /zorvik/agentmanagement/msg?clientId=abc HTTP/1.1");
    EXPECT_EQ(record.handshakes[0].Header("user-agent"), "probe/1.0");
    EXPECT_TRUE(record.handshakes[0].accepted);
    ASSERT_EQ(record.frames.size(), 1u);
    EXPECT_TRUE(record.frames[0].binary);
    EXPECT_EQ(record.frames[0].payload, RegisterFrame());
    EXPECT_EQ(record.registers, 1);
    EXPECT_TRUE(record.calls.empty());
    EXPECT_EQ(record.closes[0].code, 1001);
    EXPECT_EQ(record.closes[0].reason, "");
    EXPECT_EQ(record.opened, 1);
    EXPECT_EQ(record.open, 0);
}

TEST_F(ScriptedHubTest, ServesTheThreeHubPathsAndRefusesOthers) {
    const struct {
        std::string path;
        bool accepted;
    } cases[] = {
        {"zorvik/agentmanagement/msg", true},       {"zorvik/agentmanagement/files", true},
        {"zorvik/agentmanagement/provision", true}, {"zorvik/agentmanagement/other", false},
        {"zorvik/agentmanagement", false},          {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        RawClient client;
        EXPECT_EQ(client.Connect(ClientFor(files, hub->Url(c.path, "x")), 5s), c.accepted)
            << client.FailureText();
        const auto record = hub->Snapshot();
        ASSERT_FALSE(record.handshakes.empty());
        EXPECT_EQ(record.handshakes.back().resource, "/" + c.path + "?clientId=x");
        EXPECT_EQ(record.handshakes.back().accepted, c.accepted);
    }
}

TEST_F(ScriptedHubTest, RefusesClientsWithoutATrustedCertificate) {
    const struct {
        const char* name;
        std::string certificate;
        std::string key;
    } cases[] = {
        {"no certificate", "", ""},
        {"self-signed stranger", files.strangerCert, files.strangerKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = ClientFor(files, hub->Url(MsgPath(), "x"));
        options.certificateFile = c.certificate;
        options.privateKeyFile = c.key;
        const auto failuresBefore = hub->Snapshot().failures.size();
        RawClient client;
        EXPECT_FALSE(client.Connect(options, 5s));
        EXPECT_TRUE(hub->WaitUntil(
            [&](const HubRecord& r) { return r.failures.size() == failuresBefore + 1; }, 5s));
    }
    EXPECT_TRUE(hub->Snapshot().handshakes.empty());
}

// Each scripted action on one call; a second call answered with "after"
// shows what the first left on the wire (nothing, for silence).
TEST_F(ScriptedHubTest, AnswersEachCallWithTheNextScriptedAction) {
    const struct {
        const char* name;
        Action action;
        // Frames the first call gets: "x:<manifest>|<data>" for an exchange,
        // "t:<text>" for a text frame, "b:<hex>" for other binary frames.
        std::vector<std::string> frames;
    } cases[] = {
        {"reply", Action::Reply("m", std::string("\x01\x00\x02", 3)), {"x:m|010002"}},
        {"empty", Action::Empty(), {"x:|"}},
        {"silent", Action::Silence(), {}},
        {"late", Action::Late(50ms, "late", "d"), {"x:late|64"}},
        {"echo", Action::EchoCall(), {"x:call-manifest|6361"}},
        {"text", Action::TextFrame("hello"), {"t:hello"}},
        {"raw", Action::RawFrame("\xff\xfe"), {"b:fffe"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = Connect();
        hub->Script(c.action);
        hub->Script(Action::Reply("after", ""));
        // The late reply comes after the second call's answer.
        const std::size_t expected = c.frames.size() + 1;
        ASSERT_TRUE(client->SendBinary(CallFrame("dev", "call-manifest", "ca")));
        ASSERT_TRUE(client->SendBinary(CallFrame("dev", "second", "")));
        ASSERT_TRUE(client->WaitForMessages(expected, 5s));
        std::vector<std::string> seen;
        for (const auto& message : client->Messages()) {
            AgentWebSocketMessages::Exchange exchange;
            if (ExchangeOf(message, exchange)) {
                if (exchange.manifest() == "after") continue;
                EXPECT_EQ(exchange.device_id(), "ZVTESTHUB.ZUR");
                seen.push_back("x:" + exchange.manifest() + "|" +
                               zvtesthub::ToHex(exchange.data()));
            } else {
                seen.push_back((message.binary ? "b:" + zvtesthub::ToHex(message.payload)
                                               : "t:" + message.payload));
            }
        }
        EXPECT_EQ(seen, c.frames);
    }
    // Every call was recorded with its fields.
    const auto calls = hub->Snapshot().calls;
    ASSERT_EQ(calls.size(), 2 * (sizeof(cases) / sizeof(cases[0])));
    EXPECT_EQ(calls[0].deviceId, "dev");
    EXPECT_EQ(calls[0].manifest, "call-manifest");
    EXPECT_EQ(calls[0].data, "ca");
}

TEST_F(ScriptedHubTest, ScriptedCloseEndsTheConnectionWithItsCodeAndReason) {
    auto client = Connect();
    hub->Script(Action::CloseWith(4001, "scripted"));
    ASSERT_TRUE(client->SendBinary(CallFrame("dev", "m", "")));
    ASSERT_TRUE(client->WaitClosed(5s));
    EXPECT_EQ(client->RemoteCloseCode(), 4001);
    EXPECT_EQ(client->RemoteCloseReason(), "scripted");
}

TEST_F(ScriptedHubTest, UsesTheDefaultActionOnceTheScriptIsUsedUp) {
    auto client = Connect();
    hub->SetDefaultAction(Action::EchoCall());
    hub->Script(Action::Empty());
    for (const char* manifest : {"one", "two", "three"}) {
        ASSERT_TRUE(client->SendBinary(CallFrame("dev", manifest, "")));
    }
    ASSERT_TRUE(client->WaitForMessages(3, 5s));
    std::vector<std::string> manifests;
    for (const auto& message : client->Messages()) {
        AgentWebSocketMessages::Exchange exchange;
        ASSERT_TRUE(ExchangeOf(message, exchange));
        manifests.push_back(exchange.manifest());
    }
    EXPECT_EQ(manifests, (std::vector<std::string>{"", "two", "three"}));
}

TEST_F(ScriptedHubTest, DirectSendsReachTheNewestOpenConnection) {
    auto first = Connect("first");
    auto second = Connect("second");
    ASSERT_TRUE(hub->Push(0, "pushed", "p"));
    ASSERT_TRUE(hub->SendText(1, "to the first"));
    ASSERT_TRUE(hub->SendRaw(0, "\x08\x01"));
    ASSERT_TRUE(second->WaitForMessages(2, 5s));
    ASSERT_TRUE(first->WaitForMessages(1, 5s));
    AgentWebSocketMessages::Exchange pushed;
    ASSERT_TRUE(ExchangeOf(second->Messages()[0], pushed));
    EXPECT_EQ(pushed.manifest(), "pushed");
    EXPECT_EQ(second->Messages()[1].payload, "\x08\x01");
    EXPECT_EQ(first->Messages()[0].payload, "to the first");
    EXPECT_FALSE(first->Messages()[0].binary);

    ASSERT_TRUE(hub->Close(2, 4002, "direct"));
    ASSERT_TRUE(second->WaitClosed(5s));
    EXPECT_EQ(second->RemoteCloseCode(), 4002);
    EXPECT_EQ(second->RemoteCloseReason(), "direct");
    // The newest open connection is the first one again; closed ones take
    // nothing.
    EXPECT_FALSE(hub->Push(2, "m", ""));
    EXPECT_TRUE(hub->Push(0, "m", ""));
    EXPECT_TRUE(first->WaitForMessages(2, 5s));
}

TEST_F(ScriptedHubTest, FramesThatAreNoCallsAreRecordedOnly) {
    auto client = Connect();
    hub->SetDefaultAction(Action::EchoCall());
    AgentWebSocketMessages::WebSocketMessage noData;
    noData.mutable_exchange()->set_device_id("dev");
    noData.mutable_exchange()->set_manifest("m");
    const std::string frames[] = {std::string("\xff\xff\xff", 3), noData.SerializePartialAsString(),
                                  std::string()};
    for (const auto& frame : frames) ASSERT_TRUE(client->SendBinary(frame));
    ASSERT_TRUE(client->SendText("plain text"));
    ASSERT_TRUE(client->SendBinary(CallFrame("dev", "real", "")));
    ASSERT_TRUE(client->WaitForMessages(1, 5s));
    const auto record = hub->Snapshot();
    EXPECT_EQ(record.frames.size(), 5u);
    EXPECT_FALSE(record.frames[3].binary);
    ASSERT_EQ(record.calls.size(), 1u);
    EXPECT_EQ(record.calls[0].manifest, "real");
    EXPECT_EQ(record.registers, 0);
}

TEST_F(ScriptedHubTest, StopClosesOpenConnectionsGoingAway) {
    auto client = Connect();
    hub->Stop();
    ASSERT_TRUE(client->WaitClosed(5s));
    EXPECT_EQ(client->RemoteCloseCode(), 1001);
    hub->Stop();
}

// The special hubs take only their own protocol version.
TEST(HubTlsVersionsTest, SpecialHubsNegotiateOnlyTheirVersion) {
    HubFiles files;
    const struct {
        const char* name;
        zvtesthub::TlsVersions versions;
        int clientMin;
        int clientMax;
        const char* clientCiphers;
        bool connects;
    } cases[] = {
        {"default hub, default client", zvtesthub::TlsVersions::Default, 0, 0, "", true},
        {"default hub, TLS 1.3 client", zvtesthub::TlsVersions::Default, TLS1_3_VERSION, 0, "",
         false},
        {"1.1 hub, 1.1 client at level 0", zvtesthub::TlsVersions::Tls11Only, TLS1_1_VERSION,
         TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0", true},
        {"1.1 hub, default client", zvtesthub::TlsVersions::Tls11Only, 0, 0, "", false},
        {"1.3 hub, default client", zvtesthub::TlsVersions::Tls13Only, 0, 0, "", true},
        {"1.3 hub, client up to 1.2", zvtesthub::TlsVersions::Tls13Only, 0, TLS1_2_VERSION, "",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = HubOptionsFor(files);
        options.versions = c.versions;
        TestHub hub(options);
        hub.Start();
        auto client = ClientFor(files, hub.Url(MsgPath(), "x"));
        client.minVersion = c.clientMin;
        client.maxVersion = c.clientMax;
        client.cipherList = c.clientCiphers;
        RawClient raw;
        EXPECT_EQ(raw.Connect(client, 5s), c.connects) << raw.FailureText();
        EXPECT_EQ(hub.Snapshot().handshakes.size(), c.connects ? 1u : 0u);
    }
}

TEST(HubPortTest, ListensOnTheGivenPortAndRefusesOneThatIsTaken) {
    HubFiles files;
    const int port = zvtest::ClosedLoopbackPort();
    ASSERT_NE(0, port);
    auto options = HubOptionsFor(files);
    options.port = static_cast<std::uint16_t>(port);
    TestHub hub(options);
    hub.Start();
    EXPECT_EQ(hub.Port(), port);
    RawClient client;
    EXPECT_TRUE(client.Connect(ClientFor(files, hub.Url(MsgPath(), "x")), 5s))
        << client.FailureText();
    TestHub second(options);
    EXPECT_THROW(second.Start(), std::runtime_error);
}

TEST(HubIpv6Test, ListensOnTheIpv6LoopbackWhenAsked) {
    HubFiles files;
    auto options = HubOptionsFor(files);
    options.ipv6 = true;
    TestHub hub(options);
    try {
        hub.Start();
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no IPv6 loopback: " << e.what();
    }
    EXPECT_EQ(hub.Host(), "::1");
    EXPECT_EQ(hub.Url(MsgPath(), "x").rfind("wss://[::1]:", 0), 0u);
    RawClient client;
    ASSERT_TRUE(client.Connect(ClientFor(files, hub.Url(MsgPath(), "x")), 5s))
        << client.FailureText();
}

}  // namespace
