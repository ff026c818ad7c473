// A client processor and a server processor moving data objects both ways
// through the four exchange steps and through ProcessSyncCall.
#include <gtest/gtest.h>

#include "processor_test_support.h"

namespace {

using namespace rpctest;
using zvtest::AnyLogContains;

class ProcessorExchangeTest : public ProcessorPairTest<> {};

// Bigger than one chunk (256 KiB), so that each object takes several
// exchanges.
constexpr std::size_t kBig = 600 * 1024;

TEST_F(ProcessorExchangeTest, MultiChunkObjectsTravelBothWaysThroughTheFourSteps) {
    for (const bool sync : {false, true}) {
        SCOPED_TRACE(sync ? "ProcessSyncCall" : "exchange steps");
        const auto context = std::make_shared<int>(7);
        const utf_string up = client.Send(kServerId, MemoryObject(kBig, "up"));
        const utf_string down = server.Send(kClientId, MemoryObject(kBig + 3, "down"));
        for (int i = 0; i < 12; ++i) {
            if (sync) {
                SyncExchange(client, server, context);
            } else {
                StepExchange(client, server);
            }
        }
        // Sent ends with status 0 on the sender, received with 1 on the
        // receiver, the bytes intact.
        for (const auto& check : {std::make_tuple(clientSink, serverSink, up, kBig),
                                  std::make_tuple(serverSink, clientSink, down, kBig + 3)}) {
            const auto sent = std::get<0>(check)->Of("send");
            const auto received = std::get<1>(check)->Of("receive");
            ASSERT_EQ(sent.size(), 1u);
            ASSERT_EQ(received.size(), 1u);
            EXPECT_EQ(sent[0].sessionId, std::get<2>(check));
            EXPECT_EQ(sent[0].status, kSessionSent);
            EXPECT_EQ(received[0].status, kSessionReceived);
            EXPECT_EQ(received[0].sessionId, std::get<2>(check));
            EXPECT_EQ(received[0].bytes, Pattern(std::get<3>(check)));
        }
        if (sync) {
            // The server's results carry the call context.
            EXPECT_EQ(serverSink->Of("send")[0].context, context);
            EXPECT_EQ(serverSink->Of("receive")[0].context, context);
        }
        // Only the synchronous call registers the peer.
        EXPECT_EQ(server.IsClientConnected(kClientId), sync);
        clientSink = std::make_shared<RecordingSink>();
        serverSink = std::make_shared<RecordingSink>();
        client.AddEvent(clientSink);
        server.AddEvent(serverSink);
    }
}

TEST_F(ProcessorExchangeTest, MalformedPeerEntriesEndOnlyThatSession) {
    struct Case {
        const char* name;
        // Which wire is changed: the client's request or the server's answer.
        bool request;
        const char* key;
        // Status 2 reaches the sinks of both sides, or only the sender's.
        bool bothSides;
        const char* text;
    };
    const Case cases[] = {
        {"confirmation position", false, manifest::kOutPosition, false,
         "invalid confirmation, o_errcode [], o_pos [12x]"},
        {"chunk error code", true, manifest::kInErrorCode, true, "invalid i_errcode [12x]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const utf_string first = client.Send(kServerId, MemoryObject(kBig, "first"));
        const utf_string second = client.Send(kServerId, MemoryObject(1000, "second"));
        // Once: the second request (the session exists on the server by
        // then), or the first answer that confirms a position.
        int requests = 0;
        bool tampered = false;
        const auto tamper = [&](QueueManifest_t& m, bool isRequest) {
            if (tampered || isRequest != c.request) return;
            if (isRequest ? ++requests != 2 : m.session.count(manifest::kOutPosition) == 0) return;
            m.session[c.key] = "12x";
            tampered = true;
        };
        for (int i = 0; i < 10; ++i) {
            StepExchange(
                client, server, [&](QueueManifest_t& m) { tamper(m, true); },
                [&](QueueManifest_t& m) { tamper(m, false); });
        }
        EXPECT_TRUE(tampered);
        const auto sent = clientSink->Of("send");
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].sessionId, first);
        EXPECT_EQ(std::to_string(sent[0].status) + "/" + std::to_string(sent[0].code) + "/" +
                      sent[0].message,
                  "2/22/" + std::string(c.text));
        EXPECT_EQ(sent[1].sessionId, second);
        EXPECT_EQ(sent[1].status, kSessionSent);
        const auto received = serverSink->Of("receive");
        ASSERT_EQ(received.size(), c.bothSides ? 2u : 1u);
        if (c.bothSides) {
            EXPECT_EQ(received[0].sessionId, first);
            EXPECT_EQ(received[0].status, kSessionError);
            EXPECT_EQ(received[0].code, 22);
            EXPECT_EQ(received[0].message, c.text);
        }
        EXPECT_EQ(received.back().sessionId, second);
        EXPECT_EQ(received.back().bytes, Pattern(1000));
        clientSink = std::make_shared<RecordingSink>();
        serverSink = std::make_shared<RecordingSink>();
        client.AddEvent(clientSink);
        server.AddEvent(serverSink);
        // Leftovers of the broken session end here, unreported.
        SessionResults_t dropped;
        server.RemoveAllReceiveSessions(kClientId, dropped, kSessionCanceled, 1, "");
    }
}

TEST_F(ProcessorExchangeTest, IdleExchangesCarryNothingAndSayWhy) {
    // Nothing queued, nothing received: the client's input is empty, the
    // server's output untouched, yet the sleep line is written.
    QueueManifest_t request;
    byte_vector_t bytes;
    SessionResults_t results;
    EXPECT_FALSE(client.ClientInput(kServerId, request, bytes, results));
    EXPECT_EQ(request.ver, "1.0");
    EXPECT_TRUE(request.session.empty());
    EXPECT_TRUE(bytes.empty());
    EXPECT_TRUE(AnyLogContains("hasConfirmation [0], hasInput [0], returns [0]"));

    ServerExchange poll(kClientId, "");
    const auto userData = std::make_shared<int>(3);
    poll.data->SetUserData(userData);
    server.ProcessSyncCall(*poll.data, nullptr);
    EXPECT_EQ(poll.reply.Get().command, nullptr);
    EXPECT_EQ(poll.reply.Get().data, nullptr);
    EXPECT_TRUE(AnyLogContains("device ID [client-1] sleep was requested : Device ID [client-1]"));
    EXPECT_TRUE(serverSink->Of("receive").empty());

    // Without a context the results carry the exchange's user data.
    client.Send(kServerId, MemoryObject(10, "small"));
    QueueManifest_t carry;
    client.ClientInput(kServerId, carry, bytes, results);
    ServerExchange withChunk(kClientId, carry.ToXml(), bytes);
    withChunk.data->SetUserData(userData);
    server.ProcessSyncCall(*withChunk.data, nullptr);
    const auto received = serverSink->Of("receive");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].context, userData);
    // The answer is the confirmation, and the input was consumed.
    EXPECT_NE(withChunk.reply.GetCommand().find("o_session"), std::string::npos);
    EXPECT_FALSE(withChunk.data->HasInputData());

    // An answer without session entries is left to its owner.
    ClientExchangeData_t empty;
    empty.SetData(reinterpret_cast<const BYTE*>("ab"), 2);
    EXPECT_FALSE(client.ProcessClientOutput(kServerId, empty, results));
    EXPECT_EQ(empty.GetDataSize(), 2u);
}

}  // namespace
