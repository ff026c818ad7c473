// The server loop over an endpoint's socket, with the client proxy in the
// same process.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <future>
#include <optional>

#include "Agent.Interprocess.Comm/IpcMqClient.h"
#include "Agent.Interprocess.Comm/IpcMqServer.h"
#include "ipc_test_support.h"
#include "wait_until.h"

namespace {

namespace pt = boost::posix_time;
using zvIPC::MqClientBase;
using zvIPC::MqClientProxy;
using zvIPC::MqExchange;
using zvIPC::MqPing;
using zvIPC::MqServerRegistration;
using zvIPC::MqTimeouts;

class ServerLoopTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        zvtest::FreshLogCaptureTest::SetUp();
        m_server = std::make_unique<MqServerRegistration>(m_endpoint, "", 10, 524288);
        m_server->pingHandler = [](const MqPing::Input&) { return MqPing::Results{"1.2.3.4"}; };
        m_server->exchangeHandler = [this](const MqExchange::Input& in) {
            if (m_reply) return *m_reply;
            return MqExchange::Results{in.clientId + "|" + in.command, in.data};
        };
        m_client = std::make_unique<MqClientBase>(m_endpoint, "", 10, 524288);
    }
    void TearDown() override {
        StopServer();
        m_client.reset();
        m_server.reset();
        EXPECT_EQ(std::vector<std::string>(), ipctest::LeftOvers());
        zvtest::FreshLogCaptureTest::TearDown();
    }
    void StartServer() {
        m_loop = std::async(std::launch::async, [this] {
            m_server->Serve(MqTimeouts(pt::milliseconds(20), pt::seconds(300),
                                       [this] { return m_stop.load(); }));
        });
    }
    // Ends the loop; its exception, if any, rethrown.
    void StopServer() {
        m_stop = true;
        if (m_loop.valid()) m_loop.get();
    }
    // The exception text that ended the loop; empty when it still runs.
    std::string LoopEndText() {
        if (m_loop.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "";
        try {
            m_loop.get();
            return "ended without exception";
        } catch (const std::exception& e) {
            return e.what();
        }
    }
    // Sends raw request bytes as one message, as a client would.
    void SendRaw(const std::vector<std::uint8_t>& bytes) {
        ASSERT_TRUE(zvIPC::MqIoBase::Send(m_client->Stream(), bytes.data(), bytes.size(), Quick()));
    }
    // Writes bytes on the client's connection as they are, without framing.
    void WriteRaw(const std::vector<std::uint8_t>& bytes) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
                  ::write(m_client->Stream().ConnectionFd(), bytes.data(), bytes.size()));
    }
    // True when the server end has closed the client's connection: end of
    // file, or a reset when it closed with bytes of ours unread.
    bool ClosedByServer() {
        pollfd p = {m_client->Stream().ConnectionFd(), POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1) return false;
        char c;
        const ssize_t n = ::read(p.fd, &c, 1);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    static MqTimeouts Quick() { return MqTimeouts(pt::milliseconds(20), pt::seconds(10), nullptr); }
    static MqTimeouts Short() {
        return MqTimeouts(pt::milliseconds(20), pt::milliseconds(300), nullptr);
    }
    std::string Ping(const MqTimeouts& timeouts = Quick()) {
        return MqClientProxy<MqPing>(*m_client).Execute({}, timeouts).text;
    }

    std::string m_endpoint = ipctest::Unique("loop");
    std::unique_ptr<MqServerRegistration> m_server;
    std::unique_ptr<MqClientBase> m_client;
    std::optional<MqExchange::Results> m_reply;
    std::atomic<bool> m_stop{false};
    std::future<void> m_loop;
};

TEST_F(ServerLoopTest, AnswersPingsAndExchanges) {
    StartServer();
    EXPECT_EQ("1.2.3.4", Ping());
    const std::vector<std::uint8_t> data = {0, 1, 2, 0};
    const auto results = MqClientProxy<MqExchange>(*m_client).Execute(
        {"client", std::string("c\0d", 3), data}, Quick());
    EXPECT_EQ(std::string("client|c\0d", 10), results.command);
    EXPECT_EQ(data, results.data);
    EXPECT_TRUE(zvtest::AnyLogContains(m_server->WaitingForClientText()));
    StopServer();
}

TEST_F(ServerLoopTest, KindIsTakenFromTheLowWordAndOtherKindsGetNoReply) {
    StartServer();
    std::vector<std::uint8_t> request(8, 0);
    const std::uint64_t pingHigh = 0xFFFFFFFF00000000ULL;
    std::memcpy(request.data(), &pingHigh, 8);
    SendRaw(request);
    std::vector<std::uint8_t> buffer(524288);
    std::uint64_t size = 0;
    ASSERT_TRUE(
        zvIPC::MqIoBase::Receive(m_client->Stream(), buffer.data(), buffer.size(), size, Quick()));
    EXPECT_EQ(8u + 7u, size);

    // Kind 2: dropped without reply; the client gives up after its long wait.
    const std::uint64_t kind2 = 2;
    std::memcpy(request.data(), &kind2, 8);
    SendRaw(request);
    EXPECT_FALSE(
        zvIPC::MqIoBase::Receive(m_client->Stream(), buffer.data(), buffer.size(), size, Short()));
    // The proxy reports a server that does not answer.
    StopServer();
    try {
        Ping(Short());
        ADD_FAILURE() << "no reply expected";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("MqClientProxy - timed_receive timeout error.", e.what());
    }
    EXPECT_TRUE(zvtest::AnyLogContains("timed_receive timeout error: long [300] ms"));
}

TEST_F(ServerLoopTest, MalformedRequestIsDroppedAndTheLoopGoesOn) {
    StartServer();
    SendRaw({1, 0, 0, 0});
    EXPECT_EQ("1.2.3.4", Ping());
    const auto lines = zvtest::LinesContaining("malformed request dropped");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(
        "malformed request dropped, received [4] bytes: IpcExchangeSerializer: GetSimple(T) "
        "buffer underflow",
        lines[0].text);
    EXPECT_EQ(ywCore::logger::warning, lines[0].level);

    // An exchange whose client-id length reaches past the received bytes.
    std::vector<std::uint8_t> request(16, 0);
    request[0] = 1;
    request[8] = 200;
    SendRaw(request);
    EXPECT_EQ("1.2.3.4", Ping());
    EXPECT_EQ(2u, zvtest::LinesContaining("malformed request dropped").size());
}

TEST_F(ServerLoopTest, LargestReplyFitsAndOneByteMoreEndsTheLoop) {
    struct Case {
        std::size_t command;
        std::size_t data;
        const char* end;  // null: the reply fits
    };
    const Case cases[] = {
        {524272 - 100, 100, nullptr},
        {524273 - 100, 100, "IpcExchangeSerializer: Add(void*) buffer overflow"},
        {524273, 0, "IpcExchangeSerializer: AddSimple(T) buffer overflow"},
    };
    for (const auto& c : cases) {
        m_stop = false;
        m_reply = MqExchange::Results{std::string(c.command, 'c'),
                                      std::vector<std::uint8_t>(c.data, 0x5A)};
        StartServer();
        MqClientProxy<MqExchange> proxy(*m_client);
        if (c.end == nullptr) {
            const auto results = proxy.Execute({}, Quick());
            EXPECT_EQ(c.command, results.command.size());
            EXPECT_EQ(c.data, results.data.size());
            StopServer();
            continue;
        }
        EXPECT_THROW(proxy.Execute({}, Short()), std::runtime_error);
        EXPECT_EQ(c.end, LoopEndText());
    }
}

TEST_F(ServerLoopTest, RequestTooLargeForTheBufferIsRefusedBeforeSending) {
    StartServer();
    MqClientProxy<MqExchange> proxy(*m_client);
    try {
        proxy.Execute({"", "", std::vector<std::uint8_t>(524288 - 32 + 1)}, Quick());
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("IpcExchangeSerializer: Add(void*) buffer overflow", e.what());
    }
    // Nothing went out: the next request is served as the first.
    EXPECT_EQ("1.2.3.4", Ping());
    // The largest request fits.
    const auto results =
        proxy.Execute({"", "", std::vector<std::uint8_t>(524288 - 32 - 16)}, Quick());
    EXPECT_EQ(524288u - 32 - 16, results.data.size());
}

// Faults of one connection end that connection only; the loop takes the
// next client.
TEST_F(ServerLoopTest, BrokenConnectionsSendTheLoopBackToAccepting) {
    StartServer();
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool clientCloses;
        const char* logged;
    };
    const Case cases[] = {
        {"length above the largest message",
         {1, 0, 8, 0},
         false,
         "message length [524289] exceeds the limit of [524288] bytes, connection ended, error "
         "[22]"},
        {"client closes inside the length", {1, 0}, true, "connection ended: end of file"},
        {"client closes inside the message",
         {20, 0, 0, 0, 1, 0, 0},
         true,
         "connection ended: end of file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zvtest::ClearLog();
        WriteRaw(c.bytes);
        if (c.clientCloses) {
            m_client.reset();
        } else {
            EXPECT_TRUE(ClosedByServer());
        }
        ASSERT_TRUE(zvtest::WaitUntil([&] { return zvtest::AnyLogContains(c.logged); }));
        m_client = std::make_unique<MqClientBase>(m_endpoint, "", 10, 524288);
        EXPECT_EQ("1.2.3.4", Ping());
    }
}

// One client at a time: a new connection replaces the current one, also
// while that one has sent half a message and waits.
TEST_F(ServerLoopTest, SecondConnectionReplacesTheFirst) {
    StartServer();
    EXPECT_EQ("1.2.3.4", Ping());
    WriteRaw({20, 0, 0, 0, 1, 0});
    MqClientBase second(m_endpoint, "", 10, 524288);
    EXPECT_EQ("1.2.3.4", MqClientProxy<MqPing>(second).Execute({}, Quick()).text);
    EXPECT_TRUE(ClosedByServer());
    EXPECT_TRUE(zvtest::AnyLogContains("replaces the current one"));
    // The replaced client connects anew for its next request, replacing
    // the second in turn.
    EXPECT_THROW(Ping(), std::runtime_error);
    EXPECT_EQ("1.2.3.4", Ping());
}

TEST_F(ServerLoopTest, HandlerExceptionEndsTheLoop) {
    m_server->pingHandler = [](const MqPing::Input&) -> MqPing::Results {
        throw std::runtime_error("handler failed");
    };
    StartServer();
    EXPECT_THROW(Ping(Short()), std::runtime_error);
    EXPECT_EQ("handler failed", LoopEndText());
}

}  // namespace
