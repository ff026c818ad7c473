// The incremental parser of the local HTTP server's request heads.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Agent.Service.Lib/httpserver/request_parser.h"

namespace {

using http::server3::request;
using http::server3::request_parser;

struct ParseOutcome {
    request_parser::result_type result = request_parser::indeterminate;
    // Bytes fed, the one that ended the head included.
    std::size_t consumed = 0;
    request record;
};

// Feeds the bytes one by one and stops at the first result that is not
// `indeterminate`, as a connection does.
ParseOutcome Parse(const std::string& text) {
    ParseOutcome outcome;
    request_parser parser;
    for (const char c : text) {
        ++outcome.consumed;
        outcome.result = parser.consume(outcome.record, c);
        if (outcome.result != request_parser::indeterminate) break;
    }
    return outcome;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers HeadersOf(const request& record) {
    Headers headers;
    for (const auto& h : record.headers) headers.emplace_back(h.name, h.value);
    return headers;
}

struct GoodHead {
    const char* name;
    std::string text;
    std::string method;
    std::string uri;
    std::int32_t major;
    std::int32_t minor;
    Headers headers;
};

const request_parser::result_type kBad = request_parser::bad;
const request_parser::result_type kGood = request_parser::good;

const std::string kTop8(1, static_cast<char>(0xE9));

TEST(HttpRequestParser, GoodHeadsFillTheRecord) {
    const GoodHead cases[] = {
        {"request line only",
         "PUT /zorvik/agent/v1 HTTP/1.1\r\n\r\n",
         "PUT",
         "/zorvik/agent/v1",
         1,
         1,
         {}},
        {"no URI at all", "GET  HTTP/1.0\r\n\r\n", "GET", "", 1, 0, {}},
        {"multi-digit versions", "GET / HTTP/10.02\r\n\r\n", "GET", "/", 10, 2, {}},
        {"leading zeros", "GET / HTTP/0001.1\r\n\r\n", "GET", "/", 1, 1, {}},
        {"largest major", "GET / HTTP/2147483647.0\r\n\r\n", "GET", "/", 2147483647, 0, {}},
        {"header",
         "PUT / HTTP/1.1\r\nContent-Type: text/json\r\n\r\n",
         "PUT",
         "/",
         1,
         1,
         {{"Content-Type", "text/json"}}},
        {"two spaces after the colon keep one",
         "PUT / HTTP/1.1\r\nA:  b \r\n\r\n",
         "PUT",
         "/",
         1,
         1,
         {{"A", " b "}}},
        {"continuation line",
         "PUT / HTTP/1.1\r\nA: one\r\n  two\r\n\r\n",
         "PUT",
         "/",
         1,
         1,
         {{"A", "onetwo"}}},
        {"same header twice in order",
         "PUT / HTTP/1.1\r\nX: 1\r\nx: 2\r\n\r\n",
         "PUT",
         "/",
         1,
         1,
         {{"X", "1"}, {"x", "2"}}},
        {"tab leads a continuation",
         "PUT / HTTP/1.1\r\nA: b\r\n\tc\r\n\r\n",
         "PUT",
         "/",
         1,
         1,
         {{"A", "bc"}}},
        {"top-bit byte in URI and value",
         "PUT /" + kTop8 + " HTTP/1.1\r\nA: " + kTop8 + "\r\n\r\n",
         "PUT",
         "/" + kTop8,
         1,
         1,
         {{"A", kTop8}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ParseOutcome outcome = Parse(c.text);
        EXPECT_EQ(outcome.result, kGood);
        // Every byte before the last gave `indeterminate`.
        EXPECT_EQ(outcome.consumed, c.text.size());
        EXPECT_EQ(outcome.record.method, c.method);
        EXPECT_EQ(outcome.record.uri, c.uri);
        EXPECT_EQ(outcome.record.version_major, c.major);
        EXPECT_EQ(outcome.record.version_minor, c.minor);
        EXPECT_EQ(HeadersOf(outcome.record), c.headers);
        EXPECT_TRUE(outcome.record.body.empty());
    }
}

TEST(HttpRequestParser, MalformedHeadsAreBad) {
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"two spaces end the URI", "PUT  /x HTTP/1.1\r\n\r\n"},
        {"lower-case protocol", "GET / http/1.1\r\n\r\n"},
        {"no minor version", "GET / HTTP/1\r\n\r\n"},
        {"space before CR", "GET / HTTP/1.1 \r\n\r\n"},
        {"major past 32 bits", "GET / HTTP/2147483648.0\r\n\r\n"},
        {"minor past 32 bits", "GET / HTTP/1.21474836470\r\n\r\n"},
        {"no space after the colon", "PUT / HTTP/1.1\r\nA:b\r\n\r\n"},
        {"continuation before any header", "PUT / HTTP/1.1\r\n two\r\n\r\n"},
        {"block ended by a lone LF", "PUT / HTTP/1.1\r\nA: b\r\n\n"},
        {"request line ended by a lone LF", "PUT / HTTP/1.1\n\r\n"},
        {"CR then not LF", "PUT / HTTP/1.1\r\nA: b\rX\r\n\r\n"},
        {"tab in the method", "P\tUT / HTTP/1.1\r\n\r\n"},
        {"tab in the URI", "PUT /\tx HTTP/1.1\r\n\r\n"},
        {"tab in a value", "PUT / HTTP/1.1\r\nA: b\tc\r\n\r\n"},
        {"top-bit byte in the method", kTop8 + "PUT / HTTP/1.1\r\n\r\n"},
        {"top-bit byte in a name", "PUT / HTTP/1.1\r\nA" + kTop8 + ": b\r\n\r\n"},
        {"separator in a name", "PUT / HTTP/1.1\r\nA/B: b\r\n\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(Parse(c.text).result, kBad) << c.name;
}

TEST(HttpRequestParser, BytesAfterTheHeadAreLeftForTheBody) {
    const std::string head = "PUT /a HTTP/1.1\r\nContent-Length: 4\r\n\r\n";
    const ParseOutcome outcome = Parse(head + "body");
    EXPECT_EQ(outcome.result, kGood);
    EXPECT_EQ(outcome.consumed, head.size());
}

TEST(HttpRequestParser, ResetStartsANewRequestAndKeepsTheRecord) {
    request_parser parser;
    request record;
    for (const char c : std::string("PUT /a HTTP/1.1\r\n")) parser.consume(record, c);
    EXPECT_EQ(parser.state(), 13);
    parser.reset();
    EXPECT_EQ(parser.state(), 0);
    EXPECT_EQ(record.method, "PUT");
    // A new head parses from its first byte on.
    request second;
    request_parser::result_type result = request_parser::indeterminate;
    for (const char c : std::string("GET /b HTTP/1.0\r\n\r\n")) result = parser.consume(second, c);
    EXPECT_EQ(result, kGood);
    EXPECT_EQ(second.method, "GET");
    EXPECT_EQ(second.uri, "/b");
}

}  // namespace
