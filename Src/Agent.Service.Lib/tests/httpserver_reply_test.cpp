// Replies of the local HTTP server: stock pages, status lines, wire bytes.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <string>

#include "Agent.Service.Lib/httpserver/reply.h"

namespace {

using http::server3::reply;

std::string Page(const std::string& code, const std::string& reason) {
    return "<html><head><title>" + reason + "</title></head><body><h1>" + code + " " + reason +
           "</h1></body></html>";
}

TEST(HttpReply, StockRepliesCarryTheCodesPageAndTwoHeaders) {
    const struct {
        int code;
        const char* line;
        std::string page;
    } cases[] = {
        {200, "HTTP/1.1 200 OK\r\n", ""},
        {201, "HTTP/1.1 201 Created\r\n", Page("201", "Created")},
        {202, "HTTP/1.1 202 Accepted\r\n", Page("202", "Accepted")},
        {204, "HTTP/1.1 204 No Content\r\n",
         "<html><head><title>No Content</title></head><body><h1>204 Content</h1></body></html>"},
        {300, "HTTP/1.1 300 Multiple Choices\r\n", Page("300", "Multiple Choices")},
        {301, "HTTP/1.1 301 Moved Permanently\r\n", Page("301", "Moved Permanently")},
        {302, "HTTP/1.1 302 Moved Temporarily\r\n", Page("302", "Moved Temporarily")},
        {304, "HTTP/1.1 304 Not Modified\r\n", Page("304", "Not Modified")},
        {400, "HTTP/1.1 400 Bad Request\r\n", Page("400", "Bad Request")},
        {401, "HTTP/1.1 401 Unauthorized\r\n", Page("401", "Unauthorized")},
        {403, "HTTP/1.1 403 Forbidden\r\n", Page("403", "Forbidden")},
        {404, "HTTP/1.1 404 Not Found\r\n", Page("404", "Not Found")},
        {500, "HTTP/1.1 500 Internal Server Error\r\n", Page("500", "Internal Server Error")},
        {501, "HTTP/1.1 501 Not Implemented\r\n", Page("501", "Not Implemented")},
        {502, "HTTP/1.1 502 Bad Gateway\r\n", Page("502", "Bad Gateway")},
        {503, "HTTP/1.1 503 Service Unavailable\r\n", Page("503", "Service Unavailable")},
        // Unknown codes keep their number but are sent as 500.
        {418, "HTTP/1.1 500 Internal Server Error\r\n", Page("500", "Internal Server Error")},
        {0, "HTTP/1.1 500 Internal Server Error\r\n", Page("500", "Internal Server Error")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        reply r = reply::stock_reply(c.code);
        EXPECT_EQ(r.status, c.code);
        EXPECT_EQ(reply::stock_content(c.code), c.page);
        const auto buffers = r.serialize(1, 1);
        const std::string expected = std::string(c.line) +
                                     "Content-Length: " + std::to_string(c.page.size()) +
                                     "\r\nContent-Type: text/html\r\n\r\n" + c.page;
        EXPECT_EQ(r.status_line, c.line);
        EXPECT_EQ(r.wire_text, expected);
        ASSERT_EQ(buffers.size(), 1u);
        EXPECT_EQ(buffers[0].data(), static_cast<const void*>(r.wire_text.data()));
        EXPECT_EQ(buffers[0].size(), r.wire_text.size());
    }
}

TEST(HttpReply, StatusLineVersionFollowsTheMinorVersionOnly) {
    const struct {
        int major;
        int minor;
        const char* line;
    } cases[] = {
        {1, 0, "HTTP/1.0 401 Unauthorized\r\n"},
        {1, 1, "HTTP/1.1 401 Unauthorized\r\n"},
        {2, 0, "HTTP/1.0 401 Unauthorized\r\n"},
        {0, 9, "HTTP/1.1 401 Unauthorized\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reply::make_status_line(401, c.major, c.minor), c.line)
            << c.major << "." << c.minor;
    }
}

TEST(HttpReply, SerializeRebuildsTheWireTextFromTheFields) {
    reply r;
    r.status = 200;
    r.content = "{}";
    r.serialize(1, 0);
    EXPECT_EQ(r.wire_text, "HTTP/1.0 200 OK\r\n\r\n{}");

    r.headers = {{"Content-Length", "2"}, {"Content-Type", "application/json"}};
    r.serialize(1, 1);
    const std::string once = r.wire_text;
    EXPECT_EQ(once,
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: application/json\r\n\r\n{}");
    r.serialize(1, 1);
    EXPECT_EQ(r.wire_text, once);

    EXPECT_EQ(r.text_prefix(1024), once);
    EXPECT_EQ(r.text_prefix(8), "HTTP/1.1");
    EXPECT_EQ(r.text_prefix(0), "");
}

}  // namespace
