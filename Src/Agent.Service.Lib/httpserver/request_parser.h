#pragma once
// Incremental parser of an HTTP/1.x request head: fed one byte at a time,
// it fills the request line and the headers of a request record and tells
// after each byte whether the head is complete, malformed or unfinished.
// The body is no business of the parser.
#include <cstdint>

#include "Agent.Service.Lib/httpserver/request.h"

namespace http {
namespace server3 {

class request_parser {
public:
    enum result_type { bad = 0, good = 1, indeterminate = 2 };

    request_parser() = default;

    // Back to the start of the method; the request record is not touched.
    void reset() { m_state = 0; }

    // Feeds one byte. After `good` the head (its empty last line included)
    // is complete and the bytes that follow are the body; after `bad` the
    // record is partly filled. The caller feeds nothing more until `reset`.
    // A version number that would pass 2147483647 is bad.
    result_type consume(request& req, char input);

    // The state, 0 to 19 (for tests and diagnostics).
    std::int32_t state() const { return m_state; }

private:
    std::int32_t m_state = 0;
};

}  // namespace server3
}  // namespace http
