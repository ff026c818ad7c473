#pragma once
// The HTTP reply of the local server, the stock error pages and the status
// lines.
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Agent.Service.Lib/httpserver/request.h"

namespace http {
namespace server3 {

struct reply {
    // HTTP status code; a code outside the known table serialises as 500.
    std::int32_t status = 0;
    // Set by `serialize`: the status line with its CR LF.
    utf_string status_line;
    // Set by `serialize`: the whole reply as sent. The buffer that
    // `serialize` returns points into it, so the reply must outlive the
    // write that sends it.
    utf_string wire_text;
    std::vector<header> headers;
    std::string content;

    // A reply with the code's stock page and the two headers
    // "Content-Length" and "Content-Type" "text/html".
    static reply stock_reply(std::int32_t status);
    // The stock page of a code (empty for 200).
    static utf_string stock_content(std::int32_t status);
    // "HTTP/1.1 " when `minor` is not 0, else "HTTP/1.0 ", then the code,
    // its reason phrase and CR LF. The major version is not used.
    static const utf_string& make_status_line(std::int32_t status, std::int32_t major,
                                              std::int32_t minor);

    // Rebuilds `status_line` and `wire_text` for the request's version and
    // returns one buffer spanning `wire_text`.
    std::vector<boost::asio::const_buffer> serialize(std::int32_t major, std::int32_t minor);

    // The first `count` characters of `wire_text` (all of it when shorter).
    utf_string text_prefix(std::size_t count) const;
};

}  // namespace server3
}  // namespace http
