#include "Agent.Service.Lib/interim/AgentStandIns.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Agent.Service.Lib/TaskExecuter.h"
#include "AsyncRpcCommon/config/ParamMapUtility.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"

namespace http {
namespace server3 {

server::server(const utf_string& /*address*/, std::uint16_t port, const utf_string& /*docRoot*/,
               std::size_t /*threads*/, bool /*secure*/)
    : m_port(port) {
    m_fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) throw w32_exception(std::strerror(errno), static_cast<DWORD>(errno));
    const int on = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_fd, 16) != 0) {
        const int error = errno;
        ::close(m_fd);
        m_fd = -1;
        throw w32_exception(std::strerror(error), static_cast<DWORD>(error));
    }
    socklen_t length = sizeof(address);
    if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        m_port = ntohs(address.sin6_port);
    }
}

server::~server() {
    handle_stop();
}

void server::run(bool /*wait*/) {}

void server::handle_stop() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
        YW_LOG_INFO << "acceptor closed";
    }
}

}  // namespace server3
}  // namespace http

void StandInWork::execute() {
    YW_LOG_INFO << "work [" << GetName() << "] is not built yet";
    SetCompleted();
}
