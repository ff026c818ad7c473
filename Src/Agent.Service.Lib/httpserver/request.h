#pragma once
// One HTTP request of the local server, as its connection reads it.
#include <cstdint>
#include <vector>

#include "core/base/types.h"

namespace http {
namespace server3 {

// One header line, name and value as received (no case folding).
struct header {
    utf_string name;
    utf_string value;
};

// The parser fills the request line and the headers; the connection fills
// the body. `uri` is the target exactly as received, not decoded.
struct request {
    utf_string method;
    utf_string uri;
    std::int32_t version_major = 0;
    std::int32_t version_minor = 0;
    std::vector<header> headers;
    std::string body;

    // Back to the empty record, ready for the next request of a connection.
    void clear() {
        method.clear();
        uri.clear();
        version_major = 0;
        version_minor = 0;
        headers.clear();
        body.clear();
    }
};

}  // namespace server3
}  // namespace http
