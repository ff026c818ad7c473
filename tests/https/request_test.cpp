// One JSON request to the loopback REST endpoint: the request's bytes, the
// mapping of the answer's status, the size limits and the constructor's
// checks.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/error.hpp>
#include <string>
#include <vector>

#include "core/errors/exceptions.h"
#include "https_support.h"

namespace httpstest {
namespace {

TEST_F(HttpsTest, PostSendsTheHeaderFieldsInOrderAndTheCompactBody) {
    StartEndpoint();
    ZvHttp client("127.0.0.1", Port(), DirectProxy());
    std::string response;
    const auto result = Request(client, zv::rjson::object(), response, true, "AgentUninstalled");
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.message, "");

    const auto record = endpoint->Snapshot();
    ASSERT_EQ(record.requests.size(), 1u);
    const auto& request = record.requests[0];
    EXPECT_EQ(request.head,
              "POST /zorvik/agentmanagement/api/AgentUninstalled HTTP/1.1\r\n"
              "Host: 127.0.0.1\r\n"
              "User-Agent: Mozilla/5.0 (compatible; Astrel-Agent-Zorvik)\r\n"
              "Content-Type: text/plain\r\n"
              "Content-Length: 2");
    EXPECT_EQ(request.body, "{}");
    // The credential test presents no certificate of its own.
    EXPECT_EQ(request.clientCertificate, "");
    EXPECT_TRUE(
        zvtest::AnyLogContains("relativePath [/zorvik/agentmanagement/api/], webpage "
                               "[AgentUninstalled], postRequest [1]"));
}

TEST_F(HttpsTest, GetWithoutBodyHasNoLengthAndAGetWithABodyCarriesIt) {
    StartEndpoint();
    ZvHttp client("127.0.0.1", Port(), DirectProxy());
    std::string response;
    EXPECT_EQ(Request(client, zv::rjson(), response, false).status, 200);
    zv::rjson body = zv::rjson::object();
    body.add("a", "b");
    EXPECT_EQ(Request(client, body, response, false).status, 200);

    const auto record = endpoint->Snapshot();
    ASSERT_EQ(record.requests.size(), 2u);
    EXPECT_EQ(record.requests[0].requestLine, "GET /zorvik/agentmanagement/api/Test HTTP/1.1");
    EXPECT_FALSE(record.requests[0].HasHeader("Content-Length"));
    EXPECT_EQ(record.requests[0].body, "");
    EXPECT_EQ(record.requests[1].Header("Content-Length"), "9");
    EXPECT_EQ(record.requests[1].body, R"({"a":"b"})");
}

TEST_F(HttpsTest, RegisteredStatusesAreReportedAsThemselvesOthersAsZeroWithTheBody) {
    StartEndpoint();
    const struct {
        int status;
        int reported;
    } cases[] = {
        {200, 200}, {204, 204}, {404, 404}, {407, 407}, {500, 500},
        {599, 599}, {299, 0},   {306, 0},   {420, 0},   {509, 0},
    };
    ZvHttp client("127.0.0.1", Port(), DirectProxy());
    for (const auto& c : cases) {
        // 204 carries no body by definition.
        const std::string body = c.status == 204 ? "" : "body of " + std::to_string(c.status);
        endpoint->Script(RestReply::Status(c.status, body));
        std::string response = "unchanged";
        const auto result = Request(client, zv::rjson::object(), response);
        EXPECT_EQ(result.status, c.reported) << c.status;
        EXPECT_EQ(result.message, "") << c.status;
        EXPECT_EQ(response, body) << c.status;
    }
}

TEST_F(HttpsTest, AnAnswerPastTheBodyOrHeaderLimitFailsWithoutTouchingTheResponse) {
    StartEndpoint();
    const std::size_t body = ProvisionClientLib::kMaxHttpBodyBytes;
    // The status line, "Content-Length: 0" and the empty line leave this
    // much of the header for one more field of "X-Pad: " and its value.
    const std::string statusLine = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
    const std::size_t room = ProvisionClientLib::kMaxHttpHeaderBytes - statusLine.size() -
                             std::string("X-Pad: \r\n\r\n").size();
    const struct {
        const char* name;
        RestReply reply;
        bool fits;
    } cases[] = {
        {"body at the limit", RestReply::Status(200, std::string(body, 'b')), true},
        {"body one byte over", RestReply::Status(200, std::string(body + 1, 'b')), false},
        {"header at the limit",
         [&] {
             RestReply reply;
             reply.headers = {{"X-Pad", std::string(room, 'h')}};
             return reply;
         }(),
         true},
        {"header one byte over",
         [&] {
             RestReply reply;
             reply.headers = {{"X-Pad", std::string(room + 1, 'h')}};
             return reply;
         }(),
         false},
    };
    ZvHttp client("127.0.0.1", Port(), DirectProxy());
    for (const auto& c : cases) {
        endpoint->Script(c.reply);
        std::string response = "unchanged";
        const auto result = Request(client, zv::rjson::object(), response);
        if (c.fits) {
            EXPECT_EQ(result.status, 200) << c.name << ": " << result.message;
            EXPECT_EQ(response, c.reply.body) << c.name;
        } else {
            EXPECT_EQ(result.status, 417) << c.name;
            EXPECT_EQ(result.message.rfind("read : ", 0), 0u) << c.name << ": " << result.message;
            EXPECT_EQ(response, "unchanged") << c.name;
        }
    }
}

// A chunked answer whose chunk line or trailer never ends: the parser bounds
// neither, so the bytes held for it must be bounded by the answer's limits,
// or a hostile server fills memory for as long as the read deadline runs.
TEST_F(HttpsTest, AnEndlessChunkLineOrTrailerFailsOnItsSizeNotOnTheDeadline) {
    // Room enough to read the bytes on a loaded machine; only the size may
    // end these requests.
    ProvisionClientLib::kHttpStepTimeoutMs = 10000;
    StartEndpoint();
    const std::size_t beyond =
        2 * (ProvisionClientLib::kMaxHttpHeaderBytes + ProvisionClientLib::kMaxHttpBodyBytes);
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string fullBody(ProvisionClientLib::kMaxHttpBodyBytes, 'b');
    const struct {
        const char* name;
        std::string answer;
        bool fits;
    } cases[] = {
        {"chunk extension", head + "1;" + std::string(beyond, 'e'), false},
        {"trailer", head + "0\r\nX-Trailer: " + std::string(beyond, 't'), false},
        // The bound leaves a chunked body at the limit alone.
        {"one chunk at the body limit", head + "800000\r\n" + fullBody + "\r\n0\r\n\r\n", true},
    };
    const std::string overflow =
        boost::beast::http::make_error_code(boost::beast::http::error::buffer_overflow).message();
    ZvHttp client("127.0.0.1", Port(), DirectProxy());
    for (const auto& c : cases) {
        endpoint->Script(RestReply::Raw(c.answer));
        std::string response = "unchanged";
        const auto result = Request(client, zv::rjson::object(), response);
        if (c.fits) {
            EXPECT_EQ(result.status, 200) << c.name << ": " << result.message;
            EXPECT_EQ(response, fullBody) << c.name;
        } else {
            EXPECT_EQ(result.status, 417) << c.name;
            EXPECT_EQ(result.message, "read : " + overflow) << c.name;
            EXPECT_EQ(response, "unchanged") << c.name;
        }
    }
}

TEST_F(HttpsTest, ARefusedConnectionFailsWithTheStepAndTheSystemText) {
    // A port that was just free: bind, take the number, close.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string port = std::to_string(probe.local_endpoint().port());
    probe.close();

    ZvHttp client("127.0.0.1", port, DirectProxy());
    std::string response = "unchanged";
    const auto result = Request(client, zv::rjson::object(), response);
    EXPECT_EQ(result.status, 417);
    EXPECT_EQ(result.message, "connect : Connection refused");
    EXPECT_EQ(response, "unchanged");
    EXPECT_TRUE(
        zvtest::AnyLogContains("http_exception, server [127.0.0.1], port [" + port +
                               "], error [connect], message: connect : Connection refused"));
}

TEST(ZvHttpConstruction, EmptyOrMalformedServerAndPortThrowCodeSix) {
    zvtest::StartLogCapture(0x1F);
    const struct {
        const char* server;
        const char* port;
        const char* error;  // null: accepted
    } cases[] = {
        {"", "17778", "Server IP Address or Hostname is required"},
        {"", "", "Server IP Address or Hostname is required"},
        {"host", "", "Port is Required"},
        {"host", "17778 ", "Port Number is Not Valid"},
        {"host", "-1", "Port Number is Not Valid"},
        {"host", "17778a", "Port Number is Not Valid"},
        // Trimming is the callers' business.
        {"  ", "17778", nullptr},
        {"[::1]", "0", nullptr},
    };
    for (const auto& c : cases) {
        try {
            ZvHttp client(c.server, c.port, DirectProxy());
            EXPECT_EQ(c.error, nullptr) << "[" << c.server << "] [" << c.port << "]";
        } catch (const w32_exception& e) {
            ASSERT_NE(c.error, nullptr) << "[" << c.server << "] [" << c.port << "]";
            EXPECT_STREQ(e.what(), c.error);
            EXPECT_EQ(e.GetErrorCode(), 6u);
            const auto lines =
                zvtest::LinesContaining(std::string("exception, server [") + c.server +
                                        "], port [" + c.port + "], error: ");
            ASSERT_FALSE(lines.empty()) << c.error;
            EXPECT_NE(lines.back().text.find(c.error), std::string::npos) << lines.back().text;
        }
    }
}

}  // namespace
}  // namespace httpstest
