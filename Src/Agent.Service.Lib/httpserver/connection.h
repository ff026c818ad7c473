#pragma once
// One accepted connection of the local HTTP(S) server: it reads requests,
// hands each complete one to the request handler and writes the reply,
// under a read and a write deadline, a deadline for the whole request head
// and, for TLS, a handshake deadline. Every pending operation holds a shared
// reference to the connection; its completions run through the connection's
// own strand, so the members need no lock. The server keeps the connection
// of its pending accept; the connection registry knows the open ones.
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffered_stream.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Agent.Service.Lib/httpserver/connection_registry.h"
#include "Agent.Service.Lib/httpserver/reply.h"
#include "Agent.Service.Lib/httpserver/request.h"
#include "Agent.Service.Lib/httpserver/request_handler.h"
#include "Agent.Service.Lib/httpserver/request_parser.h"
#include "core/base/types.h"

namespace http {
namespace server3 {

class connection_stream_nonssl;
class connection_stream_ssl;
using connection_stream_nonssl_ptr_t = std::shared_ptr<connection_stream_nonssl>;
using connection_stream_ssl_ptr_t = std::shared_ptr<connection_stream_ssl>;

// The byte stream under a connection.
class connection_stream {
public:
    virtual ~connection_stream() = default;
    // The TCP socket at the bottom of the stream.
    virtual boost::asio::ip::tcp::socket& socket() = 0;

    static connection_stream_nonssl_ptr_t create(boost::asio::io_context& io);
    static connection_stream_ssl_ptr_t create(boost::asio::io_context& io,
                                              boost::asio::ssl::context& context);
};

// A buffered stream (1024-byte buffers) over a TCP socket; only the first
// read of a request cycle passes through its buffer.
class connection_stream_nonssl : public connection_stream,
                                 public boost::asio::buffered_stream<boost::asio::ip::tcp::socket> {
public:
    explicit connection_stream_nonssl(boost::asio::io_context& io) : buffered_stream(io) {}
    boost::asio::ip::tcp::socket& socket() override { return next_layer(); }
};

class connection_stream_ssl : public connection_stream,
                              public boost::asio::ssl::stream<boost::asio::ip::tcp::socket> {
public:
    connection_stream_ssl(boost::asio::io_context& io, boost::asio::ssl::context& context)
        : stream(io, context) {}
    boost::asio::ip::tcp::socket& socket() override { return next_layer(); }
};

// The read, write and head deadlines of a connection. Arming a timer cancels the
// wait still pending on it; a completion is an expiry only when the timer's
// expiry has passed (a wait queued just before a re-arm is not). Every wait
// completes on the connection's strand: a handler held as a std::function
// no longer carries the executor it was bound to.
class connection_timer {
public:
    using handler_t = std::function<void(const boost::system::error_code&)>;
    static constexpr std::uint32_t kDefaultReadTimeoutMs = 300000;
    static constexpr std::uint32_t kDefaultWriteTimeoutMs = 300000;

    connection_timer(boost::asio::io_context& io, boost::asio::io_context::strand& strand);

    void start_read_timer(handler_t handler);
    void start_write_timer(handler_t handler);
    // The read timer armed with the handshake time-out.
    void start_handshake_timer(handler_t handler);
    // The head deadline: armed once per request, not by each read.
    void start_head_timer(handler_t handler);
    void cancel_read_timer();
    void cancel_write_timer();
    void cancel_head_timer();
    void cancel_timers();

    // True when the read (write, head) timer's expiry is not later than now.
    bool read_expired() const;
    bool write_expired() const;
    bool head_expired() const;

    std::uint32_t read_timeout_ms() const { return m_readTimeoutMs; }
    void set_read_timeout_ms(std::uint32_t ms) { m_readTimeoutMs = ms; }
    std::uint32_t write_timeout_ms() const { return m_writeTimeoutMs; }
    void set_write_timeout_ms(std::uint32_t ms) { m_writeTimeoutMs = ms; }
    std::uint32_t handshake_timeout_ms() const { return m_handshakeTimeoutMs; }
    void set_handshake_timeout_ms(std::uint32_t ms) { m_handshakeTimeoutMs = ms; }
    std::uint32_t head_timeout_ms() const { return m_headTimeoutMs; }
    void set_head_timeout_ms(std::uint32_t ms) { m_headTimeoutMs = ms; }

private:
    void arm(boost::asio::steady_timer& timer, std::uint32_t ms, handler_t handler);

    boost::asio::io_context::strand& m_strand;
    boost::asio::steady_timer m_readTimer;
    boost::asio::steady_timer m_writeTimer;
    boost::asio::steady_timer m_headTimer;
    std::uint32_t m_readTimeoutMs = kDefaultReadTimeoutMs;
    std::uint32_t m_writeTimeoutMs = kDefaultWriteTimeoutMs;
    std::uint32_t m_handshakeTimeoutMs;
    std::uint32_t m_headTimeoutMs;
};

// A plain HTTP connection.
class connection_nonssl : public boost::enable_shared_from_this<connection_nonssl>,
                          private boost::noncopyable {
public:
    // Without a registry the connection is bound by nothing but its own
    // deadlines and sizes (tests).
    connection_nonssl(boost::asio::io_context& io, request_handler& handler,
                      std::shared_ptr<connection_registry> registry = nullptr);
    virtual ~connection_nonssl();

    virtual boost::asio::ip::tcp::socket& socket();
    // Begins serving after a successful accept; throws system_error
    // "set_option" when TCP_NODELAY cannot be set.
    virtual void start();
    // Cancels the deadlines, shuts the socket down and closes it; failures
    // are only logged. Safe to call again.
    virtual void stop();
    virtual void write_reply(const std::vector<boost::asio::const_buffer>& buffers);
    virtual void read_more(boost::asio::streambuf& input);
    virtual void read_next_request();
    virtual void check_read_deadline(const boost::system::error_code& error);
    virtual void check_write_deadline(const boost::system::error_code& error);
    void check_head_deadline(const boost::system::error_code& error);
    // Closes the connection from its strand to make room for a new one.
    void close_for_room(std::size_t limit);

    void handle_read(const boost::system::error_code& error, std::size_t bytes);
    void handle_write(const boost::system::error_code& error);
    void shutdown(const boost::system::error_code& error);
    connection_timer& timer() { return m_timer; }

    // The connection's authentication state (tests read it).
    const connection_auth& auth() const { return m_auth; }

protected:
    // Binds a member completion to this connection through its strand.
    template <typename Handler>
    auto wrap(Handler&& handler) {
        return boost::asio::bind_executor(m_strand, std::forward<Handler>(handler));
    }
    // What a read may offer: the bytes left under the head limit while a
    // head is read, else what the body still lacks, at most 262144.
    std::size_t read_offer() const;
    // Arms the head deadline unless it runs already.
    void arm_head_deadline();
    // Leaves the registry and gives back the body budget (socket closed).
    void leave_registry();
    // Counts in the registry what the body buffer holds (its capacity)
    // beyond what this request reserved.
    void account_body();
    void release_body();
    // Records the peer's address in the authentication state.
    void note_remote_address();
    // Works through the input buffer: finishes the head and the body of
    // the current request, dispatches it, or reads more.
    void process_input();
    // Starts the next request of a kept-alive connection from the bytes
    // already received, or with a read.
    bool continue_with_input();
    void bad_request(const char* reason, const utf_string& text);
    void dispatch();

    boost::asio::streambuf m_input;
    boost::asio::io_context::strand m_strand;
    connection_stream_nonssl_ptr_t m_stream;
    request_handler& m_handler;
    request_parser::result_type m_result = request_parser::indeterminate;
    request_parser m_parser;
    request m_request;
    reply m_reply;
    connection_timer m_timer;
    connection_auth m_auth;
    // Bytes of the unconsumed input the parser has already seen.
    std::size_t m_parsed = 0;
    // The body length the current request announced.
    std::size_t m_bodyLength = 0;
    // Of the registry's body budget, what this request holds: the capacity
    // of its body buffer.
    std::size_t m_bodyReserved = 0;
    std::shared_ptr<connection_registry> m_registry;
    bool m_headArmed = false;
    // Set once the first request went to the handler: the head deadline of
    // later requests starts with their first byte.
    bool m_served = false;
    // Set by a 400: the connection closes after writing it.
    bool m_closing = false;
    bool m_stopped = false;
};

// A TLS connection with the server's context. After every successful
// handshake, full or resumed, it decides its own authentication from its
// peer certificate (the decision of `server::verify_certificate`).
class connection_ssl : public connection_nonssl {
public:
    // The verdict on a peer certificate's thumbprint: false to refuse, else
    // true with the flag to keep.
    using certificate_decider_t = std::function<bool(
        const utf_string& thumbprint, const utf_string& subject, std::int32_t& flag)>;

    connection_ssl(boost::asio::io_context& io, request_handler& handler,
                   boost::asio::ssl::context& context, certificate_decider_t decider,
                   std::shared_ptr<connection_registry> registry = nullptr);
    ~connection_ssl() override;

    boost::asio::ip::tcp::socket& socket() override;
    void start() override;
    void stop() override;
    void write_reply(const std::vector<boost::asio::const_buffer>& buffers) override;
    void read_more(boost::asio::streambuf& input) override;
    void read_next_request() override;

    void handle_handshake(const boost::system::error_code& error);
    void check_handshake_deadline(const boost::system::error_code& error);
    void log_handshake_cipher(const char* caller);

private:
    // The successful-handshake path: read deadline, first read, cipher line.
    void read_after_handshake(const char* caller);

    boost::asio::ssl::context& m_context;
    connection_stream_ssl_ptr_t m_sslStream;
    std::atomic<std::uint64_t> m_handshakes{0};
    certificate_decider_t m_decider;
    bool m_handshakeDone = false;
};

}  // namespace server3
}  // namespace http
