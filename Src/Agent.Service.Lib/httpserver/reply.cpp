#include "Agent.Service.Lib/httpserver/reply.h"

#include <algorithm>
#include <array>
#include <string>

namespace http {
namespace server3 {

namespace {

struct status_entry {
    std::int32_t code;
    const char* reason;
};

// The known codes; any other is sent as 500.
constexpr std::array<status_entry, 16> kStatusTable = {{{200, "OK"},
                                                        {201, "Created"},
                                                        {202, "Accepted"},
                                                        {204, "No Content"},
                                                        {300, "Multiple Choices"},
                                                        {301, "Moved Permanently"},
                                                        {302, "Moved Temporarily"},
                                                        {304, "Not Modified"},
                                                        {400, "Bad Request"},
                                                        {401, "Unauthorized"},
                                                        {403, "Forbidden"},
                                                        {404, "Not Found"},
                                                        {500, "Internal Server Error"},
                                                        {501, "Not Implemented"},
                                                        {502, "Bad Gateway"},
                                                        {503, "Service Unavailable"}}};

constexpr std::size_t kInternalErrorRow = 12;

std::size_t row_of(std::int32_t status) {
    for (std::size_t row = 0; row < kStatusTable.size(); ++row) {
        if (kStatusTable[row].code == status) return row;
    }
    return kInternalErrorRow;
}

// The status lines of every row for both versions, built once.
struct status_lines {
    std::array<utf_string, kStatusTable.size()> http10;
    std::array<utf_string, kStatusTable.size()> http11;

    status_lines() {
        for (std::size_t row = 0; row < kStatusTable.size(); ++row) {
            const utf_string tail =
                std::to_string(kStatusTable[row].code) + " " + kStatusTable[row].reason + "\r\n";
            http10[row] = "HTTP/1.0 " + tail;
            http11[row] = "HTTP/1.1 " + tail;
        }
    }
};

const status_lines kStatusLines;

}  // namespace

const utf_string& reply::make_status_line(std::int32_t status, std::int32_t /*major*/,
                                          std::int32_t minor) {
    const std::size_t row = row_of(status);
    return minor != 0 ? kStatusLines.http11[row] : kStatusLines.http10[row];
}

utf_string reply::stock_content(std::int32_t status) {
    const status_entry& entry = kStatusTable[row_of(status)];
    switch (entry.code) {
        case 200:
            return utf_string();
        case 204:
            return "<html><head><title>No Content</title></head><body><h1>204 "
                   "Content</h1></body></html>";
        default:
            break;
    }
    const utf_string code_text = std::to_string(entry.code);
    return utf_string("<html><head><title>") + entry.reason + "</title></head><body><h1>" +
           code_text + " " + entry.reason + "</h1></body></html>";
}

reply reply::stock_reply(std::int32_t status) {
    reply result;
    result.status = status;
    result.content = stock_content(status);
    result.headers = {{"Content-Length", std::to_string(result.content.size())},
                      {"Content-Type", "text/html"}};
    return result;
}

std::vector<boost::asio::const_buffer> reply::serialize(std::int32_t major, std::int32_t minor) {
    status_line = make_status_line(status, major, minor);
    std::size_t size = status_line.size() + 2 + content.size();
    for (const header& entry : headers) size += entry.name.size() + entry.value.size() + 4;
    wire_text.clear();
    wire_text.reserve(size);
    wire_text += status_line;
    for (const header& entry : headers) {
        wire_text += entry.name;
        wire_text += ": ";
        wire_text += entry.value;
        wire_text += "\r\n";
    }
    wire_text += "\r\n";
    wire_text += content;
    return {boost::asio::buffer(wire_text)};
}

utf_string reply::text_prefix(std::size_t count) const {
    return wire_text.substr(0, std::min(count, wire_text.size()));
}

}  // namespace server3
}  // namespace http
