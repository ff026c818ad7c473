#include "Agent.Service.Lib/httpserver/server_control.h"

#include "Agent.Service.Lib/httpserver/server.h"

namespace http {
namespace server3 {

std::shared_ptr<server> start_server(const utf_string& address, std::uint16_t port,
                                     const utf_string& doc_root, std::size_t thread_pool_size,
                                     bool secure) {
    auto created = std::make_shared<server>(address, port, doc_root, thread_pool_size, secure);
    created->run(false);
    return created;
}

void stop_server(server& target) {
    target.handle_stop();
}

}  // namespace server3
}  // namespace http
