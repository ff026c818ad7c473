// Data objects carried in chunks between two session queues: chunk sizes,
// confirmations, repeated chunks, failures reported by either side, expiry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AsyncRpcCommon/data/FileData.h"
#include "core/errors/exceptions.h"
#include "queue_test_support.h"

namespace {

using namespace rpctest;
namespace key = ywAsyncRpcCommon::manifest;

class ChunkTransfer : public RpcTest {};

TEST_F(ChunkTransfer, ObjectsTravelInTheFewestChunks) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> chunks;  // bytes per chunk, in order
    } cases[] = {
        {0, {0}},
        {1, {1}},
        {262144, {262144}},
        {262145, {262144, 1}},
        {600000, {262144, 262144, 75712}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Peer client, server;
        const auto object = MemoryObject(c.size, "payload.bin");
        object->GetProperties().Set("compressed", "gz");
        const utf_string id = client.send.Add(object);

        std::size_t position = 0;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            Wire wire = Outgoing(client);
            ASSERT_TRUE(wire.hasChunk);
            EXPECT_EQ(wire.Entry(key::kInSession), id);
            EXPECT_EQ(wire.Entry(key::kInPosition), std::to_string(position));
            EXPECT_EQ(wire.bytes.size(), c.chunks[i]);
            const bool last = i + 1 == c.chunks.size();
            EXPECT_EQ(wire.Entry(key::kInEnd), last ? "1" : "");
            // The kind, name and properties come with the first chunk only.
            EXPECT_EQ(wire.Has(key::kInMemory), i == 0);
            EXPECT_EQ(wire.Entry(key::kInFileName), i == 0 ? "payload.bin" : "");
            EXPECT_EQ(wire.manifest.data.size(), i == 0 ? 1u : 0u);
            Incoming(server, wire);
            position += c.chunks[i];
            // The sender reports nothing before the confirmation of the
            // whole length has come back.
            EXPECT_TRUE(client.sent.empty());
            Wire answer = Outgoing(server);
            EXPECT_EQ(answer.Entry(key::kOutPosition), std::to_string(position));
            Incoming(client, answer);
        }
        ASSERT_EQ(server.received.size(), 1u);
        EXPECT_EQ(Outcome(server.received.front()), "1/0/");
        EXPECT_EQ(BytesOf(server.received.front()), Pattern(c.size));
        const auto received = server.received.front().GetEntry()->GetData();
        EXPECT_EQ(received->GetName(), "payload.bin");
        EXPECT_EQ(received->GetProperties().GetValue("compressed"), "gz");
        EXPECT_TRUE(client.sent.empty());

        Wire next = Outgoing(client);
        EXPECT_FALSE(next.hasChunk);
        ASSERT_EQ(client.sent.size(), 1u);
        EXPECT_EQ(Outcome(client.sent.front()), "0/0/");
        EXPECT_EQ(client.sent.front().ToString().rfind("Data sent - session [" + id + "]", 0), 0u);
        EXPECT_EQ(client.send.GetSize(), 0u);
        EXPECT_EQ(server.receive.GetSize(), 0u);
    }
}

TEST_F(ChunkTransfer, FilesTravelIntoTemporaryFiles) {
    const std::string source = AppData().str("report.txt");
    zvtest::WriteFile(source, std::string(300000, 'r'));
    auto file = std::make_shared<CFileData>(source, CFileData::OpenExisting, 0, 1);
    Peer client, server;
    client.send.Add(file);
    const std::size_t before = EntriesIn(TempDir());

    ASSERT_TRUE(ExchangeUntil(client, server, [&] { return !client.sent.empty(); }));
    EXPECT_EQ(Outcome(client.sent.front()), "0/0/");
    ASSERT_EQ(server.received.size(), 1u);
    {
        const auto received = server.received.front().GetEntry()->GetData();
        EXPECT_FALSE(received->IsInMemory());
        EXPECT_EQ(received->Length(), 300000u);
        const auto holder = received->GetAsFile(nullptr);
        EXPECT_EQ(zvtest::ReadFile(holder->GetFileName()), std::string(300000, 'r'));
        EXPECT_EQ(holder->GetFileName().rfind(TempDir() + "/report.", 0), 0u);
    }
    // The temporary file goes with the last holder of the record.
    server.received.clear();
    EXPECT_EQ(EntriesIn(TempDir()), before);
}

TEST_F(ChunkTransfer, SessionsGoOutOneAfterTheOther) {
    Peer client, server;
    const utf_string first = client.send.Add(MemoryObject(300000, "first"));
    const utf_string second = client.send.Add(MemoryObject(10, "second"));
    std::vector<utf_string> order;
    for (int i = 0; i < 4; ++i) {
        Wire wire = Outgoing(client);
        order.push_back(wire.Entry(key::kInSession) + "@" + wire.Entry(key::kInPosition));
        Incoming(server, wire);
        Incoming(client, Outgoing(server));
    }
    // The second starts in the same call in which the first ends as sent.
    EXPECT_EQ(order,
              (std::vector<utf_string>{first + "@0", first + "@262144", second + "@0", "@"}));
    ASSERT_EQ(client.sent.size(), 2u);
    EXPECT_EQ(client.sent.front().GetEntry()->GetSessionId(), first);
    ASSERT_EQ(server.received.size(), 2u);
    EXPECT_EQ(BytesOf(server.received.back()), Pattern(10));
}

TEST_F(ChunkTransfer, ConfirmationsSteerTheSender) {
    // A confirmation past the end completes the session.
    {
        Peer client;
        const utf_string id = client.send.Add(MemoryObject(100, "a"));
        client.send.SetConfirmation({{key::kOutSession, id}, {key::kOutPosition, "5000"}});
        Wire wire = Outgoing(client);
        ASSERT_EQ(client.sent.size(), 1u);
        EXPECT_EQ(Outcome(client.sent.front()), "0/0/");
        EXPECT_FALSE(wire.hasChunk);
    }
    // A confirmation of a session the queue no longer holds is ignored, and
    // so is one in another letter case's absence: the front goes from 0.
    {
        Peer client;
        const utf_string id = client.send.Add(MemoryObject(300000, "a"));
        client.send.SetConfirmation({{key::kOutSession, "gone"}, {key::kOutPosition, "7"}});
        EXPECT_EQ(Outgoing(client).Entry(key::kInPosition), "0");
        // The same session in upper case continues it.
        utf_string upper = id;
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        client.send.SetConfirmation({{key::kOutSession, upper}, {key::kOutPosition, "7"}});
        EXPECT_EQ(Outgoing(client).Entry(key::kInPosition), "7");
        // The same confirmation again: the sender keeps its place.
        EXPECT_EQ(Outgoing(client).Entry(key::kInPosition), "7");
        // A manifest without o_ entries empties the received confirmation.
        EXPECT_FALSE(client.send.SetConfirmation({{key::kInSession, "x"}}));
        EXPECT_EQ(Outgoing(client).Entry(key::kInPosition), "0");
        EXPECT_TRUE(client.sent.empty());
    }
}

TEST_F(ChunkTransfer, ConfirmationsCarryOnlyNonEmptyEntries) {
    Peer peer;
    EXPECT_FALSE(peer.send.SetConfirmation({}));
    EXPECT_FALSE(peer.send.SetConfirmation({{key::kOutSession, ""}, {key::kOutPosition, ""}}));
    EXPECT_TRUE(peer.send.SetConfirmation({{key::kOutPosition, "3"}}));

    // Nothing pending before a chunk came; an outgoing manifest keeps its
    // own values.
    param_map_t section;
    EXPECT_FALSE(peer.receive.GetConfirmation(section));
    EXPECT_TRUE(section.empty());
    QueueManifest_t chunk;
    chunk.session = {{key::kInSession, "s1"}, {key::kInPosition, "0"}, {key::kInMemory, "1"}};
    const byte_vector_t bytes = Pattern(3);
    EXPECT_TRUE(peer.receive.ProcessOutput(chunk, bytes.data(), bytes.size(), peer.received));
    section = {{key::kOutPosition, "keep"}};
    EXPECT_TRUE(peer.receive.GetConfirmation(section));
    EXPECT_EQ(section, (param_map_t{{key::kOutSession, "s1"}, {key::kOutPosition, "keep"}}));
    // The pending confirmation goes out with every manifest until the next
    // chunk comes.
    section.clear();
    EXPECT_TRUE(peer.receive.GetConfirmation(section));
    EXPECT_EQ(section, (param_map_t{{key::kOutSession, "s1"}, {key::kOutPosition, "3"}}));
    // A manifest without a chunk: nothing pending, false.
    EXPECT_FALSE(peer.receive.ProcessOutput(QueueManifest_t{}, nullptr, 0, peer.received));
    section.clear();
    EXPECT_FALSE(peer.receive.GetConfirmation(section));
}

TEST_F(ChunkTransfer, RepeatedMiddleChunkIsWrittenAgain) {
    Peer client, server;
    client.send.Add(MemoryObject(600000, "big"));
    Exchange(client, server);
    // The answer to the second chunk is lost: the same chunk comes again.
    Wire second = Outgoing(client);
    Incoming(server, second);
    const Wire lost = Outgoing(server);
    Wire again = Outgoing(client);
    EXPECT_EQ(again.Entry(key::kInPosition), second.Entry(key::kInPosition));
    EXPECT_EQ(again.bytes, second.bytes);
    Incoming(server, again);
    const Wire answer = Outgoing(server);
    EXPECT_EQ(answer.Entry(key::kOutPosition), lost.Entry(key::kOutPosition));
    EXPECT_EQ(answer.Entry(key::kOutPosition), "524288");
    EXPECT_EQ(server.receive.GetSize(), 1u);
    Incoming(client, answer);

    ASSERT_TRUE(ExchangeUntil(client, server, [&] { return !client.sent.empty(); }));
    ASSERT_EQ(server.received.size(), 1u);
    EXPECT_EQ(BytesOf(server.received.front()), Pattern(600000));
}

TEST_F(ChunkTransfer, RepeatedLastChunkIsAnsweredWithThePreviousConfirmation) {
    Peer client, server;
    const utf_string id = client.send.Add(MemoryObject(300000, "big"));
    Exchange(client, server);
    Wire last = Outgoing(client);
    EXPECT_EQ(last.Entry(key::kInEnd), "1");
    Incoming(server, last);
    const Wire lost = Outgoing(server);
    ASSERT_EQ(server.received.size(), 1u);

    zvtest::ClearLog();
    Wire again = Outgoing(client);
    EXPECT_EQ(again.bytes, last.bytes);
    EXPECT_FALSE(Incoming(server, again));
    const auto lines = zvtest::LinesContaining("duplicate session [");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ywCore::logger::verbose);
    EXPECT_EQ(lines[0].text, "duplicate session [" + id + "] was detected, last position [300000]" +
                                 ", data position [262144], size [37856]");
    EXPECT_EQ(server.received.size(), 1u);
    EXPECT_EQ(server.receive.GetSize(), 0u);

    const Wire answer = Outgoing(server);
    EXPECT_EQ(answer.manifest.session, lost.manifest.session);
    Incoming(client, answer);
    Outgoing(client);
    ASSERT_EQ(client.sent.size(), 1u);
    EXPECT_EQ(Outcome(client.sent.front()), "0/0/");
}

// A data object whose reads fail from a position on.
class FailingData : public CMemoryData {
public:
    FailingData(std::size_t size, std::size_t failFrom, std::string text)
        : CMemoryData(utf_string("failing")), m_failFrom(failFrom), m_text(std::move(text)) {
        GetBuffer() = Pattern(size);
    }
    using CMemoryData::Read;
    position_t Read(position_t pos, std::size_t n, byte_vector_t& out) override {
        if (pos >= m_failFrom) throw w32_exception(m_text, ZV_EIO);
        return CMemoryData::Read(pos, n, out);
    }

private:
    std::size_t m_failFrom;
    std::string m_text;
};

TEST_F(ChunkTransfer, SenderFailureOnTheFirstChunkEndsTheSenderSession) {
    Peer client, server;
    client.send.Add(std::make_shared<FailingData>(100, 0, "disk gone"));
    Wire wire = Outgoing(client);
    EXPECT_TRUE(wire.hasChunk);
    EXPECT_EQ(wire.Entry(key::kInErrorCode), "5");
    const utf_string text = wire.Entry(key::kInErrorMessage);
    EXPECT_NE(text.find("[disk gone]"), utf_string::npos);
    EXPECT_TRUE(zvtest::AnyLogContains("read error, position [0], session ["));
    // The session waits for the receiver's confirmation of the error.
    EXPECT_TRUE(client.sent.empty());
    Incoming(server, wire);
    EXPECT_TRUE(server.received.empty());
    Incoming(client, Outgoing(server));
    Outgoing(client);
    ASSERT_EQ(client.sent.size(), 1u);
    EXPECT_EQ(Outcome(client.sent.front()), "2/5/" + text);
    EXPECT_EQ(client.send.GetSize(), 0u);
}

TEST_F(ChunkTransfer, NonNumericPositionEndsTheSessionOnBothSides) {
    Peer client, server;
    client.send.Add(MemoryObject(10, "a"));
    Exchange(client, server, [](Wire& w) {
        w.manifest.session[key::kInPosition] = "zero";
        return true;
    });
    Outgoing(client);
    ASSERT_EQ(server.received.size(), 1u);
    ASSERT_EQ(client.sent.size(), 1u);
    EXPECT_EQ(server.received.front().GetStatus(), 2);
    EXPECT_EQ(server.received.front().GetErrorCode(), 9);
    EXPECT_EQ(Outcome(client.sent.front()), Outcome(server.received.front()));
    EXPECT_TRUE(zvtest::AnyLogContains("error while processing session ["));
}

TEST_F(ChunkTransfer, ChunkOfALostSessionFailsOnBothSides) {
    Peer client, server;
    client.send.Add(MemoryObject(300000, "a"));
    Exchange(client, server);
    // The receiver forgets the session (as after its expiry).
    SessionResults_t expired;
    ASSERT_EQ(server.receive.RemoveExpiredSessions(expired, ProcessTimeNow() + 1), 1u);
    // The pending confirmation still names it: forget that too with an
    // exchange that carries nothing.
    server.receive.ProcessOutput(QueueManifest_t{}, nullptr, 0, server.received);
    Exchange(client, server);
    Outgoing(client);
    ASSERT_EQ(server.received.size(), 1u);
    EXPECT_EQ(server.received.front().GetStatus(), 2);
    EXPECT_EQ(server.received.front().GetErrorCode(), 22);
    ASSERT_EQ(client.sent.size(), 1u);
    EXPECT_EQ(Outcome(client.sent.front()), Outcome(server.received.front()));
}

TEST_F(ChunkTransfer, ExpiryEndsSessionsOnEitherSide) {
    Peer client, server;
    client.send.Add(MemoryObject(300000, "a"));
    Exchange(client, server);
    const double later = ProcessTimeNow() + 1;
    SessionResults_t sendSide, receiveSide;
    EXPECT_EQ(client.send.RemoveExpiredSessions(sendSide, later), 1u);
    EXPECT_EQ(server.receive.RemoveExpiredSessions(receiveSide, later), 1u);
    for (const auto* results : {&sendSide, &receiveSide}) {
        ASSERT_EQ(results->size(), 1u);
        EXPECT_EQ(Outcome(results->front()), "3/110/Data session timeout");
    }
}

TEST_F(ChunkTransfer, BandwidthLimitedQueuesPayForTheManifestToo) {
    Peer peer;
    peer.send.SetBandwidth(1, false);
    // A data event that is set makes the throttle sleep return at once.
    ywCore::manualresetevent stop(true);
    peer.send.SetDataEvent(stop.GetHandle());
    byte_vector_t bytes;
    QueueManifest_t manifest;
    zvtest::ClearLog();
    EXPECT_FALSE(peer.send.ProcessInput(manifest, bytes, peer.sent));
    const utf_string expected = "Data Size [" + std::to_string(manifest.ToXml().size()) + "]";
    EXPECT_TRUE(zvtest::AnyLogContains(expected)) << expected;
}

}  // namespace
