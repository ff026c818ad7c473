// What a peer's bad or lost manifests do to the chunk transfer: every case
// ends the affected session with one error on both sides, and the next
// session still travels.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "AsyncRpcCommon/Limits.h"
#include "AsyncRpcCommon/data/FileData.h"
#include "core/errors/exceptions.h"
#include "queue_test_support.h"

namespace {

using namespace rpctest;
namespace key = ywAsyncRpcCommon::manifest;

class ChunkFaults : public RpcTest {
protected:
    void TearDown() override {
        detail::SetDataLimitsForTests(DataLimits_t{});
        RpcTest::TearDown();
    }
};

// Sends the whole front session of the client; true when the client's
// records grew by one.
bool SendFront(Peer& client, Peer& server) {
    const std::size_t before = client.sent.size();
    return ExchangeUntil(client, server, [&] { return client.sent.size() > before; });
}

TEST_F(ChunkFaults, LostErrorConfirmationIsRepeatedWithTheError) {
    DataLimits_t limits;
    limits.maxMemoryDataBytes = 300000;
    detail::SetDataLimitsForTests(limits);
    Peer client, server;
    client.send.Add(MemoryObject(600000, "big"));

    Exchange(client, server);  // the first chunk fits
    // The second passes the receiver's bound; its error confirmation is lost.
    Exchange(client, server, nullptr, [](Wire& answer) {
        EXPECT_EQ(answer.Entry(key::kOutErrorCode), "27");
        return false;
    });
    ASSERT_EQ(server.received.size(), 1u);
    const utf_string text = "memory data limit [300000] exceeded, position [262144], size [262144]";
    EXPECT_EQ(Outcome(server.received.front()), "2/27/" + text);

    // The sender repeats the chunk; the answer carries the error again
    // instead of a bare position that would restart the session at 0.
    Wire again = Outgoing(client);
    EXPECT_EQ(again.Entry(key::kInPosition), "262144");
    EXPECT_FALSE(Incoming(server, again));
    Wire answer = Outgoing(server);
    EXPECT_EQ(answer.Entry(key::kOutErrorCode), "27");
    EXPECT_EQ(answer.Entry(key::kOutErrorMessage), text);
    Incoming(client, answer);
    Outgoing(client);
    ASSERT_EQ(client.sent.size(), 1u);
    EXPECT_EQ(Outcome(client.sent.front()), "2/27/" + text);
    EXPECT_EQ(server.received.size(), 1u);
}

TEST_F(ChunkFaults, NonNumericConfirmationEndsTheSessionAndTheQueueMovesOn) {
    struct Case {
        const char* key;
        const char* value;
        const char* text;
    } cases[] = {
        {key::kOutPosition, "12x", "invalid confirmation, o_errcode [], o_pos [12x]"},
        {key::kOutErrorCode, "E5", "invalid confirmation, o_errcode [E5], o_pos [262144]"},
        {key::kOutPosition, " 5", "invalid confirmation, o_errcode [], o_pos [ 5]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Peer client, server;
        const utf_string first = client.send.Add(MemoryObject(300000, "first"));
        client.send.Add(MemoryObject(5, "second"));
        Exchange(client, server, nullptr, [&](Wire& answer) {
            answer.manifest.session[c.key] = c.value;
            return true;
        });
        zvtest::ClearLog();
        // The sender gives up the session and starts the next one at once.
        Wire next = Outgoing(client);
        ASSERT_EQ(client.sent.size(), 1u);
        EXPECT_EQ(client.sent.front().GetEntry()->GetSessionId(), first);
        EXPECT_EQ(Outcome(client.sent.front()), std::string("2/22/") + c.text);
        const auto warning = zvtest::LinesContaining(c.text);
        ASSERT_FALSE(warning.empty());
        EXPECT_EQ(warning[0].level, ywCore::logger::warning);
        EXPECT_NE(next.Entry(key::kInSession), first);
        EXPECT_EQ(next.Entry(key::kInPosition), "0");

        // The next session travels; the receiver's half of the first waits
        // for its expiry.
        Incoming(server, next);
        Incoming(client, Outgoing(server));
        Outgoing(client);
        ASSERT_EQ(client.sent.size(), 2u);
        EXPECT_EQ(Outcome(client.sent.back()), "0/0/");
        ASSERT_EQ(server.received.size(), 1u);
        EXPECT_EQ(BytesOf(server.received.front()), Pattern(5));
        SessionResults_t expired;
        EXPECT_EQ(server.receive.RemoveExpiredSessions(expired, ProcessTimeNow() + 1), 1u);
    }
}

TEST_F(ChunkFaults, NonNumericErrorCodeFromTheSenderEndsTheSessionOnBothSides) {
    Peer client, server;
    client.send.Add(MemoryObject(300000, "first"));
    client.send.Add(MemoryObject(5, "second"));
    Exchange(client, server);
    Exchange(client, server, [](Wire& chunk) {
        chunk.manifest.session[key::kInErrorCode] = "zz";
        return true;
    });
    const std::string expected = "2/22/invalid i_errcode [zz]";
    ASSERT_EQ(server.received.size(), 1u);
    EXPECT_EQ(Outcome(server.received.front()), expected);
    // The bytes of that chunk were not stored.
    EXPECT_EQ(BytesOf(server.received.front()).size(), 262144u);

    ASSERT_TRUE(SendFront(client, server));
    EXPECT_EQ(Outcome(client.sent.front()), expected);
    ASSERT_TRUE(SendFront(client, server));
    EXPECT_EQ(Outcome(client.sent.back()), "0/0/");
    ASSERT_EQ(server.received.size(), 2u);
    EXPECT_EQ(BytesOf(server.received.back()), Pattern(5));
}

TEST_F(ChunkFaults, ChunksPastTheMemoryLimitAreRefused) {
    const std::uint64_t limit = kMaxMemoryDataBytes;
    struct Case {
        std::uint64_t pos;
        std::int64_t code;
        std::string text;
    } cases[] = {
        // The end exactly at the limit passes the bound; the write's own
        // test then refuses a position past the end of the empty object.
        {limit - 2, 22, ""},
        {limit - 1, 27, "memory data limit [268435456] exceeded, position [268435455], size [2]"},
        {~std::uint64_t{0}, 27,
         "memory data limit [268435456] exceeded, position [18446744073709551615], size [2]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pos);
        Peer client, server;
        client.send.Add(MemoryObject(2, "small"));
        Exchange(client, server, [&](Wire& chunk) {
            chunk.manifest.session[key::kInPosition] = std::to_string(c.pos);
            return true;
        });
        Outgoing(client);
        ASSERT_EQ(server.received.size(), 1u);
        ASSERT_EQ(client.sent.size(), 1u);
        EXPECT_EQ(server.received.front().GetStatus(), 2);
        EXPECT_EQ(server.received.front().GetErrorCode(), c.code);
        if (!c.text.empty()) {
            EXPECT_EQ(server.received.front().GetErrorMessage(), c.text);
        }
        EXPECT_EQ(Outcome(client.sent.front()), Outcome(server.received.front()));
        EXPECT_TRUE(BytesOf(server.received.front()).empty());
    }
}

TEST_F(ChunkFaults, ChunksPastTheFileLimitAreRefused) {
    DataLimits_t limits;
    limits.maxFileDataBytes = 10000;
    detail::SetDataLimitsForTests(limits);
    const std::string source = AppData().str("limited.txt");
    zvtest::WriteFile(source, "ab");
    Peer client, server;
    client.send.Add(std::make_shared<CFileData>(source, CFileData::OpenExisting, 0, 1));
    Exchange(client, server, [](Wire& chunk) {
        EXPECT_EQ(chunk.Entry(key::kInMemory), "0");
        chunk.manifest.session[key::kInPosition] = "9999";
        return true;
    });
    Outgoing(client);
    const std::string expected = "2/27/file data limit [10000] exceeded, position [9999], size [2]";
    ASSERT_EQ(server.received.size(), 1u);
    EXPECT_EQ(Outcome(server.received.front()), expected);
    const auto object = server.received.front().GetEntry()->GetData();
    EXPECT_FALSE(object->IsInMemory());
    EXPECT_EQ(object->Length(), 0u);
    ASSERT_EQ(client.sent.size(), 1u);
    EXPECT_EQ(Outcome(client.sent.front()), expected);
}

// Counts the data objects it makes.
class CountingCreator : public DefaultDataCreator {
public:
    IDataExchange_ptr_t Create(bool inMemory, const utf_string& name,
                               const CPropertyMap& properties) override {
        ++made;
        return DefaultDataCreator::Create(inMemory, name, properties);
    }
    std::atomic<int> made{0};
};

TEST_F(ChunkFaults, DataNamesWithControlCharactersAreRefused) {
    const std::string refused[] = {
        std::string("nul\0name", 8), "tab\tname", "line\nfeed", "bell\x07", "del\x7f", "\x1f"};
    for (const auto& name : refused) {
        SCOPED_TRACE(name);
        auto creator = std::make_shared<CountingCreator>();
        Peer client, server(creator);
        client.send.Add(MemoryObject(4, "ok"));
        Wire chunk = Outgoing(client);
        chunk.manifest.session[key::kInFileName] = name;
        EXPECT_TRUE(Incoming(server, chunk, false));
        EXPECT_EQ(creator->made, 0);
        EXPECT_EQ(server.receive.GetSize(), 0u);
        EXPECT_TRUE(server.received.empty());
        Incoming(client, Outgoing(server));
        Outgoing(client);
        ASSERT_EQ(client.sent.size(), 1u);
        EXPECT_EQ(Outcome(client.sent.front()), "2/22/invalid data name in i_fname");
    }
    // Names from outside the ASCII controls pass.
    auto creator = std::make_shared<CountingCreator>();
    Peer client, server(creator);
    client.send.Add(MemoryObject(4, "r\xc3\xa9sum\xc3\xa9 ~ 1.txt"));
    ASSERT_TRUE(SendFront(client, server));
    EXPECT_EQ(creator->made, 1);
    EXPECT_EQ(Outcome(client.sent.front()), "0/0/");
}

// A data object whose reads fail from a position on, with a long text.
class FailingReadData : public CMemoryData {
public:
    FailingReadData(std::size_t size, std::size_t failFrom, std::string text)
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

TEST_F(ChunkFaults, PeerErrorTextsAreCutWhenRead) {
    Peer client, server;
    client.send.Add(std::make_shared<FailingReadData>(300000, 1, std::string(1 << 20, 'e')));
    Exchange(client, server);
    Wire failing = Outgoing(client);
    const utf_string sent = failing.Entry(key::kInErrorMessage);
    ASSERT_GT(sent.size(), 1u << 20);
    Incoming(server, failing);
    Wire answer = Outgoing(server);
    EXPECT_EQ(answer.Entry(key::kOutErrorMessage), sent.substr(0, 4096));
    Incoming(client, answer);
    Outgoing(client);
    const std::string expected = "2/5/" + sent.substr(0, 4096);
    ASSERT_EQ(server.received.size(), 1u);
    EXPECT_EQ(Outcome(server.received.front()), expected);
    ASSERT_EQ(client.sent.size(), 1u);
    EXPECT_EQ(Outcome(client.sent.front()), expected);

    // A long "o_errmsg" is cut the same way.
    Peer other;
    const utf_string id = other.send.Add(MemoryObject(10, "x"));
    other.send.SetConfirmation({{key::kOutSession, id},
                                {key::kOutErrorCode, "-3"},
                                {key::kOutErrorMessage, std::string(5000, 'm')}});
    Outgoing(other);
    ASSERT_EQ(other.sent.size(), 1u);
    EXPECT_EQ(Outcome(other.sent.front()), "2/-3/" + std::string(4096, 'm'));
}

// True when the text holds a byte that XML 1.0 cannot carry.
bool HasXmlControlByte(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7F) return true;
    }
    return false;
}

TEST_F(ChunkFaults, ErrorTextsCarryNoControlCharactersAndAreNotCutInsideACharacter) {
    const std::string twoByte = "\xC3\xA4";
    struct Case {
        std::string text;
        std::string stored;
    } const cases[] = {
        {std::string("a\0b", 3), "a?b"},
        {"a\x01"
         "b\x7F",
         "a?b?"},
        {"\x1B[31mred\x1B[0m\tx\r\n", "?[31mred?[0m\tx\r\n"},
        {std::string(4095, 'e') + twoByte + "tail", std::string(4095, 'e')},
        {std::string(4094, 'e') + twoByte + "tail", std::string(4094, 'e') + twoByte},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.substr(0, 20));
        // A peer's "i_errmsg": the receiver's record and its "o_errmsg" answer.
        Peer client, server;
        client.send.Add(MemoryObject(300000, "big"));
        Exchange(client, server);
        Wire failing = Outgoing(client);
        failing.manifest.session[key::kInErrorCode] = "5";
        failing.manifest.session[key::kInErrorMessage] = c.text;
        Incoming(server, failing, false);
        ASSERT_EQ(server.received.size(), 1u);
        EXPECT_EQ(Outcome(server.received.front()), "2/5/" + c.stored);
        EXPECT_EQ(Outgoing(server).Entry(key::kOutErrorMessage), c.stored);

        // A peer's "o_errmsg".
        Peer other;
        const utf_string id = other.send.Add(MemoryObject(10, "x"));
        other.send.SetConfirmation(
            {{key::kOutSession, id}, {key::kOutErrorCode, "-3"}, {key::kOutErrorMessage, c.text}});
        Outgoing(other);
        ASSERT_EQ(other.sent.size(), 1u);
        EXPECT_EQ(Outcome(other.sent.front()), "2/-3/" + c.stored);

        // This system's own read error, as it sends it in "i_errmsg".
        Peer reader, peer;
        reader.send.Add(std::make_shared<FailingReadData>(300000, 1, c.text));
        Exchange(reader, peer);
        const utf_string sent = Outgoing(reader).Entry(key::kInErrorMessage);
        EXPECT_FALSE(sent.empty());
        EXPECT_FALSE(HasXmlControlByte(sent)) << sent;
    }
}

}  // namespace
