#pragma once
// The agent's local HTTP(S) server for server-initiated mode: one I/O
// context run by a small pool of threads, one listening socket on all
// interfaces (IPv6 and IPv4 together where the system allows), the request
// handler all connections share and, in secure mode, the TLS context that
// requires and checks a client certificate. It accepts one connection at a
// time and hands each to a connection object, which then keeps itself
// alive; the connection registry bounds how many are open and the body
// bytes they hold. A descriptor kept in reserve lets it take a connection
// off the backlog and close it when the process has no descriptor left.
// Not restartable: a stopped server is replaced by a new one.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Agent.Service.Lib/httpserver/connection.h"
#include "Agent.Service.Lib/httpserver/connection_registry.h"
#include "Agent.Service.Lib/httpserver/request_handler.h"
#include "core/base/types.h"
#include "core/host/UniqueFd.h"

namespace http {
namespace server3 {

class server : private boost::noncopyable {
public:
    // Binds, listens and starts the first accept; `address` is only logged
    // (the server listens on every interface). Throws system_error naming
    // the failed step ("open", "set_option", "bind", "listen"), or
    // w32_exception with the code of a failed TLS set-up.
    server(const utf_string& address, std::uint16_t port, const utf_string& doc_root,
           std::size_t thread_pool_size, bool secure);
    // The same over a request handler of the caller's (tests).
    server(const utf_string& address, std::uint16_t port, std::shared_ptr<request_handler> handler,
           std::size_t thread_pool_size, bool secure);
    // Clears the signal set, stops the server unless stopped, joins the
    // pool. Never call it on a pool thread.
    virtual ~server();

    // Starts the pool; with `wait` also joins it.
    void run(bool wait);
    void threads_wait();
    // Closes the acceptor and stops the I/O context; from any thread.
    void handle_stop();

    std::uint32_t get_read_timeout() const { return m_readTimeoutMs; }
    void set_read_timeout(std::uint32_t ms) { m_readTimeoutMs = ms; }
    std::uint32_t get_write_timeout() const { return m_writeTimeoutMs; }
    void set_write_timeout(std::uint32_t ms) { m_writeTimeoutMs = ms; }
    // The TLS handshake deadline of new connections (tests lower it).
    void set_handshake_timeout(std::uint32_t ms) { m_handshakeTimeoutMs = ms; }
    // The request head deadline of new connections (tests lower it).
    void set_head_timeout(std::uint32_t ms) { m_headTimeoutMs = ms; }
    // The bounds of the connection registry (tests lower them).
    void set_max_connections(std::size_t count) { m_registry->set_max_connections(count); }
    void set_max_body_bytes_total(std::size_t bytes) {
        m_registry->set_max_body_bytes_total(bytes);
    }
    std::size_t open_connections() const { return m_registry->size(); }
    std::size_t held_body_bytes() const { return m_registry->body_bytes(); }
    std::size_t peak_body_bytes() const { return m_registry->peak_body_bytes(); }

    // The port the socket is bound to (the system's choice for port 0).
    std::uint16_t port() const { return m_port; }
    bool stopped() const { return m_io.stopped(); }

    // TLS set-up and client-certificate verification.
    std::int32_t initSslContext();
    std::int32_t loadAgentCertificateChain();
    bool verify_certificate(bool preverified, boost::asio::ssl::verify_context& context);
    void OnCertificateVerificationFailure(const utf_string& thumbprint);
    // The decision on one client certificate by its thumbprint: false to
    // refuse, else true with the verification flag (1 the pinned CA, 2 a
    // trusted thumbprint, 0 admitted untrusted while provisioning).
    bool decide_certificate(const utf_string& thumbprint, std::int32_t& flag) const;

private:
    void construct(const utf_string& address, const utf_string& doc_root);
    void start_accept();
    void handle_accept(const boost::system::error_code& error);
    // Admits the accepted connection and starts it, or closes it.
    void admit_next_connection();
    // With no descriptor left: frees the reserve, takes the connection
    // waiting in the backlog, closes it and takes the reserve again. False
    // when nothing was taken (an empty backlog, no reserve, or the
    // descriptor went elsewhere in between).
    bool shed_waiting_connection();
    void log_verdict(bool accepted, bool preverified, const utf_string& subject,
                     const utf_string& thumbprint) const;

    std::size_t m_threadPoolSize;
    std::vector<std::shared_ptr<std::thread>> m_threads;
    boost::asio::io_context m_io;
    boost::asio::signal_set m_signals;
    boost::asio::ip::tcp::acceptor m_acceptor;
    // Delays the next accept after a failed one (no descriptor left, say),
    // which would otherwise fail again at once for as long as it lasts.
    boost::asio::steady_timer m_acceptPause;
    boost::shared_ptr<connection_nonssl> m_nextConnection;
    std::shared_ptr<request_handler> m_handler;
    std::shared_ptr<connection_registry> m_registry;
    // Held only to be given up when an accept finds no descriptor.
    ywCore::UniqueFd m_reserve;
    bool m_secure;
    std::shared_ptr<boost::asio::ssl::context> m_sslContext;
    std::int64_t m_startTime;
    utf_string m_caThumbprint;
    // Read by the accept completion, set from any thread.
    std::atomic<std::uint32_t> m_readTimeoutMs{connection_timer::kDefaultReadTimeoutMs};
    std::atomic<std::uint32_t> m_writeTimeoutMs{connection_timer::kDefaultWriteTimeoutMs};
    std::atomic<std::uint32_t> m_handshakeTimeoutMs;
    std::atomic<std::uint32_t> m_headTimeoutMs;
    std::uint16_t m_port;
    // Keeps closing the acceptor apart from an accept completion.
    std::mutex m_acceptLock;
};

}  // namespace server3
}  // namespace http
