// The local HTTP server over plain connections: the accept loop on one
// socket for IPv4 and IPv6, stopping, keep-alive, the request head and body
// rules, what happens to connections whose peer is gone or stalls, and the
// bounds on open connections, head time and body bytes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Agent.Service.Lib/base/Limits.h"
#include "Agent.Service.Lib/httpserver/connection.h"
#include "Agent.Service.Lib/httpserver/server.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "agent_test_support.h"
#include "free_descriptors.h"
#include "httpserver_test_support.h"
#include "log_capture.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using httptest::Client;
using httptest::Exchange;
using httptest::StatusOf;

// An exchange whose processing waits until the test lets it go.
class HeldState : public httptest::TestState {
public:
    void ProcessSyncCall(ywAsyncRpcCommon::ServerManifestExchangeData_t&) override {
        std::unique_lock<std::mutex> lock(m_holdLock);
        ++m_held;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_released; });
    }
    bool WaitHeld(int count) {
        std::unique_lock<std::mutex> lock(m_holdLock);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_held >= count; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_holdLock);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_holdLock;
    std::condition_variable m_changed;
    int m_held = 0;
    bool m_released = false;
};

class HttpConnectionTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        auto document = agenttest::Document(agenttest::Executer(""));
        TaskExecuter::instance()->ProcessConfigXml(document);
        m_state = std::make_shared<httptest::TestState>();
        m_handler = std::make_shared<http::server3::request_handler>(".", m_state);
    }
    void TearDown() override {
        // The server's threads are let go whatever the test's outcome.
        if (m_held) m_held->Release();
        m_server.reset();
        TaskExecuter::destroy();
        FreshLogCaptureTest::TearDown();
    }
    http::server3::server& Server() {
        if (!m_server) {
            m_server = std::make_unique<http::server3::server>("127.0.0.1", 0, m_handler, 3, false);
            m_server->run(false);
        }
        return *m_server;
    }
    std::uint16_t Port() { return Server().port(); }
    // Exchanges wait in the handler until the test (or its end) lets them
    // go; before the server is made.
    HeldState& HoldExchanges() {
        m_held = std::make_shared<HeldState>();
        m_handler = std::make_shared<http::server3::request_handler>(".", m_held);
        return *m_held;
    }

    std::shared_ptr<httptest::TestState> m_state;
    std::shared_ptr<http::server3::request_handler> m_handler;
    std::unique_ptr<http::server3::server> m_server;
    std::shared_ptr<HeldState> m_held;
};

// The server's lines whose text is exactly this.
std::size_t LinesOf(const std::string& text) {
    std::size_t count = 0;
    for (const auto& line : zvtest::LinesContaining(text)) {
        const bool server = line.site.find("http::server3::server::") != std::string::npos;
        count += server && line.text == text ? 1 : 0;
    }
    return count;
}

// Sends `bytes` one at a time, `gap` apart; false when the server ended the
// connection before the last one went out.
bool Trickle(Client& client, const std::string& bytes, std::chrono::milliseconds gap) {
    for (const char c : bytes) {
        if (!client.Send(std::string(1, c)) || client.ReadsEnd(gap)) return false;
    }
    return true;
}

// A request whose JSON body is padded with blanks to `length` bytes.
std::string Padded(const std::string& body, std::size_t length) {
    return httptest::Put(body + std::string(length - body.size(), ' '));
}

const char kPingBody[] = "{\"ver\":\"2.0\",\"func\":\"ping\",\"data\":\"x\"}";

std::size_t OpenDescriptors() {
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir)) ++count;
        ::closedir(dir);
    }
    return count;
}

TEST_F(HttpConnectionTest, OneSocketServesIPv4AndIPv6) {
    for (const char* address : {"127.0.0.1", "::1"}) {
        m_state->SetPlainHttpAddress(address);
        Client client(address, Port());
        ASSERT_TRUE(client.connected()) << address;
        ASSERT_TRUE(client.Send(Exchange()));
        const std::string reply = client.ReadReply();
        EXPECT_EQ(200, StatusOf(reply)) << address << reply;
        EXPECT_EQ(reply.size() - std::strlen(httptest::kEmptyExchangeReply),
                  reply.find(httptest::kEmptyExchangeReply))
            << reply;
    }
    EXPECT_TRUE(
        zvtest::AnyLogContains("address [127.0.0.1], port [0], doc root [.], threads [3], "
                               "secure [0]"));
}

TEST_F(HttpConnectionTest, AHeadSentOneByteAtATimeGetsTheSameReply) {
    const std::uint16_t port = Port();
    Client whole("127.0.0.1", port);
    ASSERT_TRUE(whole.Send(Exchange()));
    const std::string expected = whole.ReadReply();
    ASSERT_EQ(200, StatusOf(expected)) << expected;

    zvtest::ClearLog();
    Client bytewise("127.0.0.1", port);
    for (const char c : Exchange()) {
        ASSERT_TRUE(bytewise.Send(std::string(1, c)));
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(expected, bytewise.ReadReply());
    EXPECT_EQ(1u, zvtest::LinesContaining("starting reply async_write with HTTP reply : ").size());
}

// Keep-alive is shown by a second request on the same connection.
TEST_F(HttpConnectionTest, KeepAliveFollowsTheVersionAndTheConnectionHeader) {
    const struct {
        const char* version;
        const char* headers;
        bool open;
    } rows[] = {
        {"HTTP/1.1", "", true},
        {"HTTP/1.1", "Connection: close\r\n", true},
        {"HTTP/1.0", "Connection: Keep-Alive\r\n", true},
        {"HTTP/1.0", "Connection: keep-alive, Upgrade\r\n", false},
        {"HTTP/1.0", "", false},
        {"HTTP/2.0", "", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.version) + " " + row.headers);
        Client client("127.0.0.1", Port());
        ASSERT_TRUE(client.Send(Exchange(row.version, row.headers)));
        ASSERT_EQ(200, StatusOf(client.ReadReply()));
        if (row.open) {
            ASSERT_TRUE(client.Send(Exchange(row.version, row.headers)));
            EXPECT_EQ(200, StatusOf(client.ReadReply()));
        } else {
            EXPECT_TRUE(client.ReadsEnd());
        }
    }
}

TEST_F(HttpConnectionTest, PipelinedRequestsGetOneReplyEach) {
    Client client("127.0.0.1", Port());
    ASSERT_TRUE(client.Send(Exchange() + Exchange() + Exchange()));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(200, StatusOf(client.ReadReply())) << i;
    // A request cut inside its head, then inside its body, after a whole one.
    const std::string next = Exchange();
    for (const std::size_t cut : {next.find("\r\n") + 1, next.size() - 3}) {
        SCOPED_TRACE(cut);
        ASSERT_TRUE(client.Send(Exchange() + next.substr(0, cut)));
        EXPECT_EQ(200, StatusOf(client.ReadReply()));
        ASSERT_TRUE(client.Send(next.substr(cut)));
        EXPECT_EQ(200, StatusOf(client.ReadReply()));
    }
}

// Each refusal is the stock 400, after which the server closes.
TEST_F(HttpConnectionTest, MalformedOrOversizedRequestsGet400ThenTheConnectionCloses) {
    const std::string body = httptest::ExchangeBody();
    const std::string head = "PUT /zorvik/agent/v1 HTTP/1.1\r\nContent-Type: application/json\r\n";
    const struct {
        std::string request;
        const char* line;
    } rows[] = {
        {"PUT /zorvik/agent/v1 HTTP/1.1\r\nBad Header: x\r\n\r\n",
         "failed to parse HTTP header, sending BAD REQUEST http-reply"},
        {"PUT /" + std::string(kMaxHttpHeadBytes + 1 - 5, 'a'),
         "request head exceeds the limit of [16384] bytes"},
        {head + "Content-Length: 67108865\r\n\r\n",
         "request body exceeds the limit of [67108864] bytes"},
        {head + "Content-Length: 12abc\r\n\r\n" + body, "invalid Content-Length [12abc]"},
        {head + "Content-Length: \r\n\r\n" + body, "invalid Content-Length []"},
        {head + "Content-Length: -1\r\n\r\n" + body, "invalid Content-Length [-1]"},
        {head + "Content-Length: +5\r\n\r\n" + body, "invalid Content-Length [+5]"},
        {head + "Content-Length: 1234567890123456789\r\n\r\n",
         "invalid Content-Length [1234567890123456789]"},
        {head + "Content-Length: 5\r\ncontent-length: 5\r\n\r\n" + body,
         "invalid Content-Length [5]"},
        {head + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "Transfer-Encoding is not supported"},
        {head + "Content-Length: 1\r\nTransfer-Encoding: identity\r\n\r\n{",
         "Transfer-Encoding is not supported"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        zvtest::ClearLog();
        Client client("127.0.0.1", Port());
        ASSERT_TRUE(client.Send(row.request));
        const std::string reply = client.ReadReply();
        EXPECT_EQ(0u, reply.find("HTTP/1."));
        EXPECT_EQ(400, StatusOf(reply)) << reply;
        EXPECT_NE(reply.find("<h1>400 Bad Request</h1>"), std::string::npos);
        EXPECT_TRUE(client.ReadsEnd());
        const auto lines = zvtest::LinesContaining(row.line);
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(ywCore::logger::error, lines[0].level);
    }
}

TEST_F(HttpConnectionTest, StrictContentLengthStillTakesBlanksAndAnEmptyBody) {
    const std::string body = httptest::ExchangeBody();
    const std::string head = "PUT /zorvik/agent/v1 HTTP/1.1\r\nContent-Type: application/json\r\n";
    // Blanks around the digits; the bytes after the body start the next
    // request.
    Client client("127.0.0.1", Port());
    ASSERT_TRUE(client.Send(head + "Content-Length:  " + std::to_string(body.size()) + " \r\n\r\n" +
                            body + Exchange()));
    EXPECT_EQ(200, StatusOf(client.ReadReply()));
    EXPECT_EQ(200, StatusOf(client.ReadReply()));
    // No "Content-Length": an empty body, which the handler refuses as JSON,
    // on a connection that is then closed.
    ASSERT_TRUE(client.Send(head + "\r\n"));
    EXPECT_EQ(400, StatusOf(client.ReadReply()));
}

TEST_F(HttpConnectionTest, ClientsThatLeaveFreeTheirDescriptorsAtOnce) {
    const std::uint16_t port = Port();
    const std::size_t baseline = OpenDescriptors();
    for (int i = 0; i < 200; ++i) {
        Client client("127.0.0.1", port);
        ASSERT_TRUE(client.Send(Exchange()));
        ASSERT_EQ(200, StatusOf(client.ReadReply())) << i;
    }
    EXPECT_TRUE(zvtest::WaitUntil([&] { return OpenDescriptors() <= baseline; }, 1s))
        << OpenDescriptors() << " open, baseline " << baseline;
}

TEST_F(HttpConnectionTest, AStalledReadIsClosedAtTheDeadline) {
    // Plain connections keep their own defaults; lower them through a
    // connection of the test's own instead.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    auto connection = boost::shared_ptr<http::server3::connection_nonssl>(
        new http::server3::connection_nonssl(io, *m_handler));
    connection->timer().set_read_timeout_ms(100);
    Client client("127.0.0.1", acceptor.local_endpoint().port());
    acceptor.accept(connection->socket());
    connection->start();
    connection.reset();
    std::thread runner([&] { io.run_for(5s); });
    EXPECT_TRUE(client.ReadsEnd(5s));
    runner.join();
    EXPECT_TRUE(zvtest::AnyLogContains("detected hanging read operation. Closing connection..."));
}

// A wait that completes after the timer was armed again is no expiry.
TEST_F(HttpConnectionTest, ADeadlineCompletionBeforeTheExpiryLeavesTheConnectionOpen) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const struct {
        std::uint32_t timeoutMs;
        bool open;
    } rows[] = {{1000, true}, {0, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.timeoutMs);
        auto connection = boost::shared_ptr<http::server3::connection_nonssl>(
            new http::server3::connection_nonssl(io, *m_handler));
        Client client("127.0.0.1", acceptor.local_endpoint().port());
        acceptor.accept(connection->socket());
        connection->timer().set_read_timeout_ms(row.timeoutMs);
        connection->timer().start_read_timer([](const boost::system::error_code&) {});
        connection->check_read_deadline(boost::system::error_code());
        EXPECT_EQ(row.open, connection->socket().is_open());
        connection->timer().set_write_timeout_ms(row.timeoutMs);
        connection->timer().start_write_timer([](const boost::system::error_code&) {});
        connection->check_write_deadline(boost::system::error_code());
        EXPECT_EQ(row.open, connection->socket().is_open());
        connection->stop();
    }
}

TEST_F(HttpConnectionTest, ASecondServerOnThePortFailsAtBind) {
    try {
        http::server3::server second("0::0", Port(), m_handler, 1, false);
        ADD_FAILURE() << "a second server bound the port";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(0u, std::string(e.what()).find("bind")) << e.what();
    }
    Client client("127.0.0.1", Port());
    ASSERT_TRUE(client.Send(Exchange()));
    EXPECT_EQ(200, StatusOf(client.ReadReply()));
}

TEST_F(HttpConnectionTest, StoppingTwiceChangesNothingTheSecondTime) {
    const std::uint16_t port = Port();
    Server().handle_stop();
    Server().handle_stop();
    EXPECT_EQ(2u, LinesOf("acceptor closed"));
    EXPECT_EQ(2u, LinesOf("stopped"));
    EXPECT_FALSE(Client("127.0.0.1", port).connected());
}

TEST_F(HttpConnectionTest, DestroyingARunningServerStopsItAndFreesThePort) {
    const std::uint16_t port = Port();
    m_server.reset();
    EXPECT_EQ(1u, LinesOf("stopped"));
    EXPECT_EQ(1u, LinesOf("completed"));
    http::server3::server again("0::0", port, m_handler, 1, false);
    EXPECT_EQ(port, again.port());
}

// A client waiting in the backlog while the process has no descriptor left
// fails every accept at once: the server gives up its reserve descriptor to
// take the client and close it, rather than leave it waiting or spin, and
// serves new clients once descriptors are free again.
TEST_F(HttpConnectionTest, WithNoDescriptorLeftAWaitingClientIsClosedAtOnce) {
    SKIP_WITHOUT_FREE_DESCRIPTORS();
    const std::uint16_t port = Port();
    rlimit saved{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    // One descriptor left: the client's; the server's accept finds none.
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowestFree) + 1;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
    zvtest::ClearLog();
    std::unique_ptr<Client> client(new Client("127.0.0.1", port));
    const bool connected = client->connected();
    const bool closed = client->ReadsEnd(3s);
    std::this_thread::sleep_for(300ms);
    const std::size_t attempts = LinesOf("waiting for connections, secure[false]");
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
    ASSERT_TRUE(connected);
    EXPECT_TRUE(closed);
    EXPECT_LE(attempts, 10u);
    EXPECT_TRUE(
        zvtest::AnyLogContains("no descriptor left for a new connection: closed it at once"));
    Client next("127.0.0.1", port);
    ASSERT_TRUE(next.Send(Exchange()));
    EXPECT_EQ(200, StatusOf(next.ReadReply()));
}

// A peer that fills the bound with idle connections shuts nobody out: each
// newcomer closes the connection that has waited longest.
TEST_F(HttpConnectionTest, PastTheConnectionBoundTheLongestWaitingOneMakesRoom) {
    Server().set_max_connections(3);
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<Client>("127.0.0.1", Port()));
        ASSERT_TRUE(idle.back()->connected());
        ASSERT_TRUE(zvtest::WaitUntil(
            [&] { return Server().open_connections() == static_cast<std::size_t>(i + 1); }, 5s));
    }
    Client late("127.0.0.1", Port());
    ASSERT_TRUE(late.Send(Exchange()));
    EXPECT_EQ(200, StatusOf(late.ReadReply()));
    EXPECT_TRUE(idle[0]->ReadsEnd(5s));
    EXPECT_EQ(3u, Server().open_connections());
    for (std::size_t i = 1; i < idle.size(); ++i) {
        ASSERT_TRUE(idle[i]->Send(Exchange()));
        EXPECT_EQ(200, StatusOf(idle[i]->ReadReply())) << i;
    }
    EXPECT_TRUE(zvtest::AnyLogContains(
        "open connections exceed the limit of [3]: closing the one from [127.0.0.1] that waited "
        "longest for its request"));
}

TEST_F(HttpConnectionTest, WithEveryConnectionBeingServedANewOneIsClosedAtOnce) {
    HeldState& held = HoldExchanges();
    Server().set_max_connections(2);
    Client first("127.0.0.1", Port());
    Client second("127.0.0.1", Port());
    ASSERT_TRUE(first.Send(Exchange()));
    ASSERT_TRUE(second.Send(Exchange()));
    ASSERT_TRUE(held.WaitHeld(2));
    Client third("127.0.0.1", Port());
    EXPECT_TRUE(third.ReadsEnd(5s));
    held.Release();
    EXPECT_EQ(200, StatusOf(first.ReadReply()));
    EXPECT_EQ(200, StatusOf(second.ReadReply()));
    EXPECT_TRUE(zvtest::AnyLogContains(
        "open connections exceed the limit of [2] and none waits for a request: closing the new "
        "one"));
}

// The head deadline counts from the connection's start (or a later
// request's first byte), however often bytes arrive; it holds through the
// body of a source that has not authenticated, not through an
// authenticated one, nor through the wait for the next request.
TEST_F(HttpConnectionTest, TheHeadDeadlineIsNotRestartedByArrivingBytes) {
    Server().set_head_timeout(300);
    const auto gap = 40ms;
    const std::string ping = httptest::Put(kPingBody);
    const std::size_t pingHead = ping.find("\r\n\r\n") + 4;
    // Its last bytes, trickled, take longer than the deadline.
    const std::size_t exchangeCut = Exchange().size() - 16;
    const struct {
        const char* name;
        std::int32_t flag;
        std::string whole;
        std::string trickled;
        bool closed;
    } rows[] = {
        {"a head", 2, "", Exchange(), true},
        {"the body of an unauthenticated ping", 0, ping.substr(0, pingHead), ping.substr(pingHead),
         true},
        {"the body of an authenticated exchange", 2, Exchange().substr(0, exchangeCut),
         Exchange().substr(exchangeCut), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        zvtest::ClearLog();
        m_state->flag = row.flag;
        Client client("127.0.0.1", Port());
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.Send(row.whole));
        const bool allSent = Trickle(client, row.trickled, gap);
        EXPECT_EQ(row.closed, !allSent);
        if (row.closed) {
            EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
            EXPECT_EQ(1u,
                      zvtest::LinesContaining(
                          "request head exceeds the time limit of [300] ms. Closing connection...")
                          .size());
        } else {
            EXPECT_EQ(200, StatusOf(client.ReadReply()));
        }
    }
    // A kept-alive connection may wait longer than that for its next
    // request, whose head then has the deadline again.
    m_state->flag = 2;
    Client client("127.0.0.1", Port());
    ASSERT_TRUE(client.Send(Exchange()));
    ASSERT_EQ(200, StatusOf(client.ReadReply()));
    EXPECT_FALSE(client.ReadsEnd(700ms));
    ASSERT_TRUE(client.Send(Exchange()));
    EXPECT_EQ(200, StatusOf(client.ReadReply()));
    EXPECT_FALSE(Trickle(client, Exchange(), gap));
}

// Whether a body may come is decided from the head: a source that has not
// authenticated gets no further than the size of a ping, before it has sent
// a byte of the body.
TEST_F(HttpConnectionTest, AnUnauthenticatedSourceMaySendNoMoreThanAPing) {
    const std::string head = "PUT /zorvik/agent/v1 HTTP/1.1\r\nContent-Type: application/json\r\n";
    const struct {
        const char* name;
        std::int32_t flag;
        std::string request;
        int status;
    } rows[] = {
        {"unauthenticated, one byte past", 0,
         head + "Content-Length: " + std::to_string(kMaxHttpUnauthenticatedBodyBytes + 1) +
             "\r\n\r\n",
         400},
        {"unauthenticated, at the bound", 0, Padded(kPingBody, kMaxHttpUnauthenticatedBodyBytes),
         401},
        {"authenticated, past it", 2,
         Padded(httptest::ExchangeBody(), kMaxHttpUnauthenticatedBodyBytes + 1), 200},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        zvtest::ClearLog();
        m_state->flag = row.flag;
        Client client("127.0.0.1", Port());
        ASSERT_TRUE(client.Send(row.request));
        EXPECT_EQ(row.status, StatusOf(client.ReadReply()));
        const auto lines =
            zvtest::LinesContaining("request body exceeds the limit of [65536] bytes");
        EXPECT_EQ(row.status == 400 ? 1u : 0u, lines.size());
        if (row.status == 400) {
            EXPECT_TRUE(client.ReadsEnd());
        }
    }
}

// The budget counts each body from its head until it is handed on.
TEST_F(HttpConnectionTest, BodiesHeldTogetherAreBounded) {
    Server().set_max_body_bytes_total(1000);
    const std::string large = Padded(httptest::ExchangeBody(), 800);
    Client first("127.0.0.1", Port());
    ASSERT_TRUE(first.Send(large.substr(0, large.size() - 700)));
    ASSERT_TRUE(zvtest::WaitUntil([&] { return Server().held_body_bytes() == 800; }, 5s));

    Client second("127.0.0.1", Port());
    ASSERT_TRUE(second.Send(Padded(httptest::ExchangeBody(), 300)));
    EXPECT_EQ(400, StatusOf(second.ReadReply()));
    EXPECT_TRUE(second.ReadsEnd());
    EXPECT_TRUE(zvtest::AnyLogContains("request bodies held exceed the limit of [1000] bytes"));

    ASSERT_TRUE(first.Send(large.substr(large.size() - 700)));
    EXPECT_EQ(200, StatusOf(first.ReadReply()));
    EXPECT_EQ(0u, Server().held_body_bytes());
    Client third("127.0.0.1", Port());
    ASSERT_TRUE(third.Send(Padded(httptest::ExchangeBody(), 300)));
    EXPECT_EQ(200, StatusOf(third.ReadReply()));
}

// Bodies held at once, each up to the bound's share, never hold more than
// the bound: the server counts what their buffers hold, and each body is
// read into one buffer set aside for its length (a buffer grown by appends
// would end up to twice as large).
TEST_F(HttpConnectionTest, BodyBuffersHeldAtOnceStayWithinTheBound) {
    HeldState& held = HoldExchanges();
    // As many bodies as the server has threads to hold them in the handler.
    constexpr std::size_t kBodies = 3;
    constexpr std::size_t kLength = 1500000;
    Server().set_max_body_bytes_total(kBodies * kLength);
    const std::string request = Padded(httptest::ExchangeBody(), kLength);
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < kBodies; ++i) {
        clients.push_back(std::make_unique<Client>("127.0.0.1", Port()));
        ASSERT_TRUE(clients.back()->Send(request));
    }
    ASSERT_TRUE(held.WaitHeld(static_cast<int>(kBodies)));
    EXPECT_EQ(kBodies * kLength, Server().held_body_bytes());
    held.Release();
    for (const auto& client : clients) EXPECT_EQ(200, StatusOf(client->ReadReply()));
    EXPECT_EQ(0u, Server().held_body_bytes());
    EXPECT_LE(Server().peak_body_bytes(), kBodies * kLength);
}

TEST_F(HttpConnectionTest, SigquitStopsTheServer) {
    Server();
    ASSERT_EQ(0, ::kill(::getpid(), SIGQUIT));
    EXPECT_TRUE(zvtest::WaitUntil([&] { return Server().stopped(); }, 5s));
    EXPECT_EQ(1u, LinesOf("acceptor closed"));
}

}  // namespace

// The deadline handlers run on the connection's strand, as its reads,
// writes and handshake do: the server runs several threads, and a deadline
// that expires while a completion runs must not touch the connection at the
// same time.
TEST(HttpConnectionTimer, DeadlineHandlersRunOnTheConnectionsStrand) {
    boost::asio::io_context io;
    boost::asio::io_context::strand strand(io);
    http::server3::connection_timer timer(io, strand);
    timer.set_read_timeout_ms(0);
    timer.set_write_timeout_ms(0);
    int onStrand = 0;
    const auto handler = [&](const boost::system::error_code&) {
        if (strand.running_in_this_thread()) ++onStrand;
    };
    timer.start_read_timer(handler);
    timer.start_write_timer(handler);
    io.run();
    EXPECT_EQ(2, onStrand);
}
