#include "Agent.Service.Lib/httpserver/connection.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/bind/bind.hpp>
#include <chrono>
#include <ios>
#include <sstream>

#include "Agent.Service.Lib/base/Limits.h"
#include "CertMgtX509/common_ssl.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"

namespace http {
namespace server3 {

namespace {

// What every read offers once the head is complete.
constexpr std::size_t kReadChunkBytes = 262144;
// The buffer of the plain stream's buffered layer.
constexpr std::size_t kBufferedLayerBytes = 1024;

utf_string Hex(DWORD value) {
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

// The first `count` bytes of the unconsumed input, secrets censored.
utf_string InputPrefix(const boost::asio::streambuf& input, std::size_t count) {
    const auto data = input.data();
    const std::size_t size = std::min(count, data.size());
    return censor_secrets(utf_string(static_cast<const char*>(data.data()), size));
}

// "Content-Length": 1 to 18 decimal digits with blanks around; false for
// anything else.
bool ParseLength(const utf_string& value, std::size_t& length) {
    const auto first = value.find_first_not_of(" \t");
    if (first == utf_string::npos) return false;
    const auto last = value.find_last_not_of(" \t");
    const utf_string digits = value.substr(first, last - first + 1);
    if (digits.empty() || digits.size() > 18) return false;
    std::uint64_t number = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    length = static_cast<std::size_t>(number);
    return true;
}

}  // namespace

// ---- streams -------------------------------------------------------------

connection_stream_nonssl_ptr_t connection_stream::create(boost::asio::io_context& io) {
    YW_LOG_VERBOSE << "called: connection_stream_nonssl";
    return std::make_shared<connection_stream_nonssl>(io);
}

connection_stream_ssl_ptr_t connection_stream::create(boost::asio::io_context& io,
                                                      boost::asio::ssl::context& context) {
    YW_LOG_VERBOSE << "called: connection_stream_ssl";
    return std::make_shared<connection_stream_ssl>(io, context);
}

// ---- deadlines -----------------------------------------------------------

connection_timer::connection_timer(boost::asio::io_context& io,
                                   boost::asio::io_context::strand& strand)
    : m_strand(strand),
      m_readTimer(io, boost::asio::steady_timer::time_point::max()),
      m_writeTimer(io, boost::asio::steady_timer::time_point::max()),
      m_headTimer(io, boost::asio::steady_timer::time_point::max()),
      m_handshakeTimeoutMs(static_cast<std::uint32_t>(kHttpHandshakeTimeoutMs)),
      m_headTimeoutMs(static_cast<std::uint32_t>(kHttpHeadTimeoutMs)) {}

void connection_timer::arm(boost::asio::steady_timer& timer, std::uint32_t ms, handler_t handler) {
    const auto now = boost::asio::steady_timer::clock_type::now();
    const auto latest = boost::asio::steady_timer::time_point::max();
    const auto span = std::chrono::milliseconds(ms);
    // Saturates at the latest representable time point.
    timer.expires_at(
        latest - now < span
            ? latest
            : now + std::chrono::duration_cast<boost::asio::steady_timer::duration>(span));
    timer.async_wait(boost::asio::bind_executor(m_strand, std::move(handler)));
}

void connection_timer::start_read_timer(handler_t handler) {
    arm(m_readTimer, m_readTimeoutMs, std::move(handler));
    YW_LOG_VERBOSE << "read [deadline] timer triggered, timeout [" << m_readTimeoutMs << "] ms.";
}

void connection_timer::start_write_timer(handler_t handler) {
    arm(m_writeTimer, m_writeTimeoutMs, std::move(handler));
    YW_LOG_VERBOSE << "write [deadline] timer triggered, timeout [" << m_writeTimeoutMs << "] ms.";
}

void connection_timer::start_handshake_timer(handler_t handler) {
    arm(m_readTimer, m_handshakeTimeoutMs, std::move(handler));
    YW_LOG_VERBOSE << "handshake [deadline] timer triggered, timeout [" << m_handshakeTimeoutMs
                   << "] ms.";
}

void connection_timer::start_head_timer(handler_t handler) {
    arm(m_headTimer, m_headTimeoutMs, std::move(handler));
    YW_LOG_VERBOSE << "head [deadline] timer triggered, timeout [" << m_headTimeoutMs << "] ms.";
}

void connection_timer::cancel_head_timer() {
    const std::size_t count = m_headTimer.cancel();
    YW_LOG_VERBOSE << "head [deadline] timer aborted [" << count << "] operations.";
}

void connection_timer::cancel_read_timer() {
    const std::size_t count = m_readTimer.cancel();
    YW_LOG_VERBOSE << "read [deadline] timer aborted [" << count << "] operations.";
}

void connection_timer::cancel_write_timer() {
    const std::size_t count = m_writeTimer.cancel();
    YW_LOG_VERBOSE << "write [deadline] timer aborted [" << count << "] operations.";
}

void connection_timer::cancel_timers() {
    cancel_read_timer();
    cancel_write_timer();
    cancel_head_timer();
}

bool connection_timer::read_expired() const {
    return m_readTimer.expiry() <= boost::asio::steady_timer::clock_type::now();
}

bool connection_timer::write_expired() const {
    return m_writeTimer.expiry() <= boost::asio::steady_timer::clock_type::now();
}

bool connection_timer::head_expired() const {
    return m_headTimer.expiry() <= boost::asio::steady_timer::clock_type::now();
}

// ---- plain connection ----------------------------------------------------

connection_nonssl::connection_nonssl(boost::asio::io_context& io, request_handler& handler,
                                     std::shared_ptr<connection_registry> registry)
    : m_input(),
      m_strand(io),
      m_handler(handler),
      m_timer(io, m_strand),
      m_registry(std::move(registry)) {
    m_input.prepare(128);
    m_parser.reset();
    YW_LOG_VERBOSE << "called, persistent connection";
    m_stream = connection_stream::create(io);
}

connection_nonssl::~connection_nonssl() {
    connection_nonssl::stop();
}

boost::asio::ip::tcp::socket& connection_nonssl::socket() {
    return m_stream->socket();
}

void connection_nonssl::note_remote_address() {
    boost::system::error_code error;
    const auto endpoint = socket().remote_endpoint(error);
    if (error) return;
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    m_auth.remote_address = address.to_string();
}

void connection_nonssl::start() {
    YW_LOG_VERBOSE << "async_read_some...";
    if (m_auth.remote_address.empty()) note_remote_address();
    socket().set_option(boost::asio::ip::tcp::no_delay(true));
    auto self = shared_from_this();
    // The first request's head counts from the connection's start.
    if (!m_served) arm_head_deadline();
    m_timer.start_read_timer(
        wrap([self](const boost::system::error_code& e) { self->check_read_deadline(e); }));
    // The first read of a cycle goes through the buffered layer; it hands
    // all it holds to a buffer at least as large as its own.
    const std::size_t offer = read_offer();
    auto handler = wrap(
        [self](const boost::system::error_code& e, std::size_t n) { self->handle_read(e, n); });
    if (offer >= kBufferedLayerBytes || m_stream->in_avail() != 0) {
        m_stream->async_read_some(m_input.prepare(offer), std::move(handler));
    } else {
        socket().async_read_some(m_input.prepare(offer), std::move(handler));
    }
}

std::size_t connection_nonssl::read_offer() const {
    if (m_result == request_parser::good) {
        // Never more than the body lacks: a small body needs no large
        // buffer. Never 0 either, which would complete at once.
        const std::size_t lacking = m_bodyLength - std::min(m_bodyLength, m_request.body.size());
        return std::max<std::size_t>(1, std::min(kReadChunkBytes, lacking));
    }
    if (m_result != request_parser::indeterminate) return kReadChunkBytes;
    const std::size_t held = m_input.size();
    return held >= kMaxHttpHeadBytes ? 0 : std::min(kReadChunkBytes, kMaxHttpHeadBytes - held);
}

void connection_nonssl::arm_head_deadline() {
    if (m_headArmed) return;
    m_headArmed = true;
    auto self = shared_from_this();
    m_timer.start_head_timer(
        wrap([self](const boost::system::error_code& e) { self->check_head_deadline(e); }));
}

void connection_nonssl::read_more(boost::asio::streambuf& input) {
    auto self = shared_from_this();
    m_timer.start_read_timer(
        wrap([self](const boost::system::error_code& e) { self->check_read_deadline(e); }));
    socket().async_read_some(input.prepare(read_offer()),
                             wrap([self](const boost::system::error_code& e, std::size_t n) {
                                 self->handle_read(e, n);
                             }));
}

void connection_nonssl::write_reply(const std::vector<boost::asio::const_buffer>& buffers) {
    auto self = shared_from_this();
    m_timer.start_write_timer(
        wrap([self](const boost::system::error_code& e) { self->check_write_deadline(e); }));
    boost::asio::async_write(
        socket(), buffers,
        wrap([self](const boost::system::error_code& e, std::size_t) { self->handle_write(e); }));
}

void connection_nonssl::read_next_request() {
    if (continue_with_input()) return;
    start();
}

bool connection_nonssl::continue_with_input() {
    // Pipelined bytes that followed the last body start the next request.
    if (m_input.size() == 0) return false;
    process_input();
    return true;
}

void connection_nonssl::handle_read(const boost::system::error_code& error, std::size_t bytes) {
    if (error) {
        YW_LOG_ERROR << "Error: [" << error.message() << "]. Calling shutdown.";
        // A peer that is gone holds no descriptor until a deadline.
        stop();
        return;
    }
    se_exception_initializer guard;
    try {
        m_timer.cancel_read_timer();
        if (m_result == request_parser::indeterminate) {
            YW_LOG_VERBOSE << "bytes transferred [" << bytes << "], result indeterminate";
            if (bytes == 0) {
                YW_LOG_VERBOSE << "async_read_some...";
                read_more(m_input);
                return;
            }
            m_input.commit(bytes);
            YW_LOG_VERBOSE << "HTTP server requested for [" << InputPrefix(m_input, 1024) << "]";
        } else {
            YW_LOG_VERBOSE << "bytes transferred [" << bytes << "]";
            m_input.commit(bytes);
        }
        process_input();
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) {
        YW_LOG_ERROR << "failed [0x" << Hex(guard.GetErrorCode()) << "] : " << guard.GetErrorText();
        stop();
    }
}

void connection_nonssl::process_input() {
    if (m_result == request_parser::indeterminate) {
        // A later request's head counts from its first byte.
        if (m_input.size() != 0) arm_head_deadline();
        // Only the bytes not yet seen go to the parser, which keeps its
        // state and the record between reads.
        const auto data = m_input.data();
        const char* bytes = static_cast<const char*>(data.data());
        const std::size_t limit = std::min<std::size_t>(data.size(), kMaxHttpHeadBytes);
        while (m_parsed < limit && m_result == request_parser::indeterminate) {
            m_result = m_parser.consume(m_request, bytes[m_parsed++]);
        }
        if (m_result == request_parser::bad) {
            bad_request("failed to parse HTTP header, sending BAD REQUEST http-reply", "");
            return;
        }
        if (m_result == request_parser::indeterminate) {
            if (m_parsed >= kMaxHttpHeadBytes) {
                bad_request(nullptr, "request head exceeds the limit of [" +
                                         std::to_string(kMaxHttpHeadBytes) + "] bytes");
                return;
            }
            YW_LOG_VERBOSE << "async_read_some...";
            read_more(m_input);
            return;
        }
        // The head is complete: it leaves the input, the rest is body.
        m_input.consume(m_parsed);
        m_parsed = 0;
        m_reply.headers.clear();
        m_reply.content.clear();
        m_bodyLength = 0;
        bool seenLength = false;
        for (const auto& h : m_request.headers) {
            if (boost::algorithm::iequals(h.name, "Transfer-Encoding")) {
                bad_request(nullptr, "Transfer-Encoding is not supported");
                return;
            }
            if (!boost::algorithm::iequals(h.name, "Content-Length")) continue;
            if (seenLength || !ParseLength(h.value, m_bodyLength)) {
                bad_request(nullptr, "invalid Content-Length [" + h.value + "]");
                return;
            }
            seenLength = true;
        }
        // Decided from the head, before a byte of the body is held: a
        // source that has not authenticated may send no more than a ping.
        const bool authenticated = m_handler.authenticated(m_auth);
        const std::size_t bodyLimit =
            authenticated ? kMaxHttpBodyBytes : kMaxHttpUnauthenticatedBodyBytes;
        if (m_bodyLength > bodyLimit) {
            bad_request(nullptr, "request body exceeds the limit of [" + std::to_string(bodyLimit) +
                                     "] bytes");
            return;
        }
        if (m_registry && m_bodyLength != 0) {
            if (!m_registry->reserve_body(m_bodyLength)) {
                bad_request(nullptr, "request bodies held exceed the limit of [" +
                                         std::to_string(m_registry->max_body_bytes_total()) +
                                         "] bytes");
                return;
            }
            m_bodyReserved = m_bodyLength;
        }
        // The length is within what this source may send and within the
        // budget: the body is read into one buffer set aside for it now. A
        // buffer grown by its appends would hold up to twice the length,
        // and the old and new block at once while it grows.
        if (m_bodyLength != 0) m_request.body.reserve(m_bodyLength);
        account_body();
        if (authenticated) {
            // The body of an authenticated source has the read deadline
            // only, and its connection is not closed to make room.
            m_timer.cancel_head_timer();
            m_headArmed = false;
            if (m_registry) m_registry->set_waiting(this, false);
        }
    }
    // Body: exactly the announced bytes; what follows stays for the next
    // request.
    const std::size_t wanted = m_bodyLength - m_request.body.size();
    const std::size_t take = std::min(wanted, m_input.size());
    if (take != 0) {
        const char* bytes = static_cast<const char*>(m_input.data().data());
        m_request.body.append(bytes, take);
        m_input.consume(take);
        account_body();
    }
    if (m_request.body.size() < m_bodyLength) {
        YW_LOG_VERBOSE << "async_read_some...";
        read_more(m_input);
        return;
    }
    dispatch();
}

void connection_nonssl::dispatch() {
    m_result = request_parser::indeterminate;
    m_timer.cancel_head_timer();
    m_headArmed = false;
    m_served = true;
    if (m_registry) m_registry->set_waiting(this, false);
    m_handler.handle_request(m_request, m_reply, m_auth);
    // The body is done with: its memory and its share of the budget go.
    std::string().swap(m_request.body);
    release_body();
    const auto buffers = m_reply.serialize(m_request.version_major, m_request.version_minor);
    YW_LOG_VERBOSE << "starting reply async_write with HTTP reply : "
                   << censor_secrets(m_reply.text_prefix(1024));
    write_reply(buffers);
}

void connection_nonssl::bad_request(const char* reason, const utf_string& text) {
    if (reason) {
        YW_LOG_ERROR << reason;
    } else {
        YW_LOG_ERROR << text;
    }
    m_result = request_parser::bad;
    m_closing = true;
    m_timer.cancel_head_timer();
    m_headArmed = false;
    m_reply = reply::stock_reply(400);
    write_reply(m_reply.serialize(m_request.version_major, m_request.version_minor));
}

void connection_nonssl::handle_write(const boost::system::error_code& error) {
    if (error) {
        YW_LOG_ERROR << "Error: " << error.message();
        stop();
        return;
    }
    se_exception_initializer guard;
    try {
        m_timer.cancel_write_timer();
        if (m_closing) {
            // After a 400 nothing more is read from this peer.
            stop();
            return;
        }
        bool keepAlive = m_request.version_major > 1 ||
                         (m_request.version_major == 1 && m_request.version_minor > 0);
        if (!keepAlive) {
            for (const auto& h : m_request.headers) {
                if (boost::algorithm::iequals(h.name, "Connection")) {
                    keepAlive = boost::algorithm::iequals(h.value, "keep-alive");
                    break;
                }
            }
        }
        YW_LOG_VERBOSE << "HTTP/" << m_request.version_major << "." << m_request.version_minor
                       << " keepAlive [" << (keepAlive ? 1 : 0) << "]";
        if (keepAlive) {
            m_parser.reset();
            m_request.clear();
            m_parsed = 0;
            m_bodyLength = 0;
            if (m_registry) m_registry->set_waiting(this, true);
            read_next_request();
        } else {
            shutdown(boost::system::error_code());
        }
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) {
        YW_LOG_ERROR << "failed [0x" << Hex(guard.GetErrorCode()) << "] : " << guard.GetErrorText();
        stop();
    }
}

void connection_nonssl::shutdown(const boost::system::error_code& /*unused*/) {
    se_exception_initializer guard;
    try {
        boost::system::error_code result;
        socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, result);
        if (result) {
            YW_LOG_ERROR << "error during socket shutdown :" << result.message();
        } else {
            YW_LOG_VERBOSE << "socket shutdown succeeded :" << result.message();
        }
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) {
        YW_LOG_ERROR << "failed [0x" << Hex(guard.GetErrorCode()) << "] : " << guard.GetErrorText();
    }
}

void connection_nonssl::account_body() {
    if (!m_registry || m_bodyLength == 0) return;
    const std::size_t held = m_request.body.capacity();
    if (held <= m_bodyReserved) return;
    m_registry->hold_body(held - m_bodyReserved);
    m_bodyReserved = held;
}

void connection_nonssl::release_body() {
    if (m_registry && m_bodyReserved != 0) m_registry->release_body(m_bodyReserved);
    m_bodyReserved = 0;
}

void connection_nonssl::leave_registry() {
    release_body();
    if (m_registry) m_registry->remove(this);
}

void connection_nonssl::close_for_room(std::size_t limit) {
    auto self = shared_from_this();
    boost::asio::post(m_strand, [self, limit] {
        YW_LOG_WARN << "open connections exceed the limit of [" << limit
                    << "]: closing the one from [" << self->m_auth.remote_address
                    << "] that waited longest for its request";
        self->stop();
    });
}

void connection_nonssl::stop() {
    YW_LOG_VERBOSE << "called";
    m_timer.cancel_timers();
    leave_registry();
    if (m_stopped || !socket().is_open()) {
        m_stopped = true;
        return;
    }
    m_stopped = true;
    shutdown(boost::system::error_code());
    boost::system::error_code error;
    socket().close(error);
    if (error) {
        YW_LOG_ERROR << "error during socket close: " << error.message();
    } else {
        YW_LOG_VERBOSE << "socket close succeeded";
    }
}

void connection_nonssl::check_read_deadline(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) {
        YW_LOG_VERBOSE << "read [deadline] timer was aborted. Error : " << error.message();
        return;
    }
    // A wait that completed just before the timer was armed again is no
    // expiry: the connection made progress since.
    if (!m_timer.read_expired()) return;
    YW_LOG_WARN << "detected hanging read operation. Closing connection...";
    stop();
}

void connection_nonssl::check_head_deadline(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) return;
    // A wait queued before the deadline was cancelled or armed again is no
    // expiry.
    if (!m_headArmed || !m_timer.head_expired()) return;
    YW_LOG_WARN << "request head exceeds the time limit of [" << m_timer.head_timeout_ms()
                << "] ms. Closing connection...";
    stop();
}

void connection_nonssl::check_write_deadline(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) {
        YW_LOG_VERBOSE << "write [deadline] timer was aborted. Error : " << error.message();
        return;
    }
    if (!m_timer.write_expired()) return;
    YW_LOG_WARN << "detected hanging write operation. Closing connection...";
    stop();
}

// ---- TLS connection ------------------------------------------------------

connection_ssl::connection_ssl(boost::asio::io_context& io, request_handler& handler,
                               boost::asio::ssl::context& context, certificate_decider_t decider,
                               std::shared_ptr<connection_registry> registry)
    : connection_nonssl(io, handler, std::move(registry)),
      m_context(context),
      m_decider(std::move(decider)) {
    m_auth.secure = true;
    YW_LOG_VERBOSE << "called";
    m_sslStream = connection_stream::create(io, m_context);
}

connection_ssl::~connection_ssl() {
    connection_ssl::stop();
    m_sslStream.reset();
}

boost::asio::ip::tcp::socket& connection_ssl::socket() {
    return m_sslStream->socket();
}

void connection_ssl::start() {
    note_remote_address();
    socket().set_option(boost::asio::ip::tcp::no_delay(true));
    auto base = shared_from_this();
    auto self = boost::static_pointer_cast<connection_ssl>(base);
    m_timer.start_handshake_timer(
        wrap([self](const boost::system::error_code& e) { self->check_handshake_deadline(e); }));
    m_sslStream->async_handshake(
        boost::asio::ssl::stream_base::server,
        wrap([self](const boost::system::error_code& e) { self->handle_handshake(e); }));
}

void connection_ssl::check_handshake_deadline(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted || m_handshakeDone) return;
    if (!m_timer.read_expired()) return;
    YW_LOG_WARN << "detected hanging handshake. Closing connection...";
    stop();
}

void connection_ssl::handle_handshake(const boost::system::error_code& error) {
    m_timer.cancel_read_timer();
    if (error) {
        YW_LOG_ERROR << "handshake failed, error [" << error.message() << "]";
        stop();
        return;
    }
    m_handshakeDone = true;
    // The connection's own peer certificate decides, whether the session was
    // verified now or resumed from an earlier one.
    X509* peer = SSL_get0_peer_certificate(m_sslStream->native_handle());
    const zvCertMgtX509::x509SslHelper_t helper(peer);
    std::int32_t flag = 0;
    if (!peer || !m_decider || !m_decider(helper.thumbprint, helper.GetSubject(), flag)) {
        stop();
        return;
    }
    m_auth.cert_verify_flag = flag;
    m_auth.peer_thumbprint = helper.thumbprint;
    // A peer that its certificate authenticated is not closed to make room
    // while it sends its first request (the head deadline still bounds it):
    // newcomers that have proved nothing go first.
    if (m_registry && m_handler.authenticated(m_auth)) m_registry->set_waiting(this, false);
    read_after_handshake(__PRETTY_FUNCTION__);
}

void connection_ssl::read_after_handshake(const char* caller) {
    auto base = shared_from_this();
    auto self = boost::static_pointer_cast<connection_ssl>(base);
    // The first request's head counts from the end of the handshake, which
    // has its own deadline.
    if (!m_served) arm_head_deadline();
    m_timer.start_read_timer(
        wrap([self](const boost::system::error_code& e) { self->check_read_deadline(e); }));
    m_sslStream->async_read_some(m_input.prepare(read_offer()),
                                 wrap([self](const boost::system::error_code& e, std::size_t n) {
                                     self->handle_read(e, n);
                                 }));
    log_handshake_cipher(caller);
}

void connection_ssl::log_handshake_cipher(const char* caller) {
    const auto before = m_handshakes.fetch_add(1);
    const auto level = before == 0 ? ywCore::logger::info : ywCore::logger::verbose;
    zvCertMgtX509::common_ssl::LogCipher(
        level, [this]() { return m_sslStream->native_handle(); }, caller);
}

void connection_ssl::read_more(boost::asio::streambuf& input) {
    auto base = shared_from_this();
    auto self = boost::static_pointer_cast<connection_ssl>(base);
    m_timer.start_read_timer(
        wrap([self](const boost::system::error_code& e) { self->check_read_deadline(e); }));
    m_sslStream->async_read_some(input.prepare(read_offer()),
                                 wrap([self](const boost::system::error_code& e, std::size_t n) {
                                     self->handle_read(e, n);
                                 }));
}

void connection_ssl::write_reply(const std::vector<boost::asio::const_buffer>& buffers) {
    auto self = shared_from_this();
    m_timer.start_write_timer(
        wrap([self](const boost::system::error_code& e) { self->check_write_deadline(e); }));
    boost::asio::async_write(
        *m_sslStream, buffers,
        wrap([self](const boost::system::error_code& e, std::size_t) { self->handle_write(e); }));
}

void connection_ssl::read_next_request() {
    if (continue_with_input()) return;
    read_after_handshake(__PRETTY_FUNCTION__);
}

void connection_ssl::stop() {
    YW_LOG_VERBOSE << "called";
    m_timer.cancel_timers();
    leave_registry();
    if (m_stopped || !m_sslStream || !socket().is_open()) {
        m_stopped = true;
        return;
    }
    m_stopped = true;
    shutdown(boost::system::error_code());
    boost::system::error_code error;
    socket().close(error);
    if (error) {
        YW_LOG_WARN << "error during socket close: " << error.message();
    } else {
        YW_LOG_VERBOSE << "socket close succeeded";
    }
}

}  // namespace server3
}  // namespace http
