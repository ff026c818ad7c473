#pragma once
// What the service object needs of the local HTTP(S) server, without the
// networking headers: start one (built, bound and running on its pool) and
// stop it. The server is destroyed when its last holder lets it go, never
// on one of its own pool threads.
#include <cstdint>
#include <memory>

#include "core/base/types.h"

namespace http {
namespace server3 {

class server;

// Constructs the server and runs its pool without waiting; throws what the
// constructor throws.
std::shared_ptr<server> start_server(const utf_string& address, std::uint16_t port,
                                     const utf_string& doc_root, std::size_t thread_pool_size,
                                     bool secure);
// handle_stop of the server.
void stop_server(server& target);

}  // namespace server3
}  // namespace http
