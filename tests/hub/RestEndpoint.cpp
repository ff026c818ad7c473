#include "RestEndpoint.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zvtesthub {

namespace {

using boost::asio::ip::tcp;
using TlsStream = boost::asio::ssl::stream<tcp::socket>;

// A request head or body larger than these ends the connection.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::string PemOf(X509* certificate) {
    if (certificate == nullptr) return std::string();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), certificate);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length > 0 ? length : 0));
}

std::string ReasonOf(const RestReply& reply) {
    if (!reply.reason.empty()) return reply.reason;
    const auto phrase =
        boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(reply.status));
    if (phrase.empty() || phrase == "<unknown-status>") return "Status";
    return std::string(phrase);
}

}  // namespace

RestReply RestReply::Status(int status, std::string body) {
    RestReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

RestReply RestReply::StalledHandshake() {
    RestReply reply;
    reply.kind = Kind::StallHandshake;
    return reply;
}

RestReply RestReply::StalledAnswer() {
    RestReply reply;
    reply.kind = Kind::StallAnswer;
    return reply;
}

RestReply RestReply::Raw(std::string bytes) {
    RestReply reply;
    reply.kind = Kind::Raw;
    reply.body = std::move(bytes);
    return reply;
}

std::string RestRequest::Header(const std::string& name) const {
    const std::string wanted = Lower(name);
    for (const auto& header : headers) {
        if (Lower(header.first) == wanted) return header.second;
    }
    return std::string();
}

bool RestRequest::HasHeader(const std::string& name) const {
    const std::string wanted = Lower(name);
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& header) { return Lower(header.first) == wanted; });
}

struct RestEndpoint::Impl : std::enable_shared_from_this<RestEndpoint::Impl> {
    explicit Impl(RestOptions opts)
        : options(std::move(opts)), tls(boost::asio::ssl::context::tls_server) {}

    void Emit(const std::string& line) {
        if (sink) sink(line);
    }

    template <class Change>
    void Update(Change change) {
        {
            std::lock_guard<std::mutex> guard(lock);
            change(record);
        }
        changed.notify_all();
    }

    RestReply NextReply() {
        std::lock_guard<std::mutex> guard(lock);
        if (script.empty()) return defaultReply;
        RestReply reply = script.front();
        script.pop_front();
        return reply;
    }

    class Session : public std::enable_shared_from_this<Session> {
    public:
        Session(Impl& endpoint, tcp::socket socket, int id, RestReply reply)
            : m_endpoint(endpoint),
              m_stream(std::move(socket), endpoint.tls),
              m_id(id),
              m_reply(std::move(reply)),
              m_input(kMaxHeadBytes + kMaxBodyBytes) {}

        void Start() {
            if (m_reply.kind == RestReply::Kind::StallHandshake) {
                m_endpoint.Emit("stall " + std::to_string(m_id) + " handshake");
                return;
            }
            auto self = shared_from_this();
            m_stream.async_handshake(
                boost::asio::ssl::stream_base::server,
                [self](const boost::system::error_code& ec) { self->OnHandshake(ec); });
        }

        void End() {
            if (m_ended) return;
            m_ended = true;
            boost::system::error_code ignored;
            m_stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
            m_stream.lowest_layer().close(ignored);
            m_endpoint.Emit("end " + std::to_string(m_id));
        }

    private:
        void Fail(const std::string& step, const boost::system::error_code& ec) {
            const std::string text = step + ": " + ec.message();
            m_endpoint.Update([&](RestRecord& r) { r.failures.push_back(text); });
            m_endpoint.Emit("failure " + std::to_string(m_id) + " " + text);
            End();
        }

        void OnHandshake(const boost::system::error_code& ec) {
            if (ec) return Fail("handshake", ec);
            SSL* session = m_stream.native_handle();
            const char* name = SSL_get_servername(session, TLSEXT_NAMETYPE_host_name);
            m_request.sni = name ? name : "";
            X509* peer = SSL_get1_peer_certificate(session);
            m_request.clientCertificate = PemOf(peer);
            X509_free(peer);
            m_request.connection = m_id;
            m_endpoint.Update([](RestRecord& r) { ++r.handshakes; });
            m_endpoint.Emit("handshake " + std::to_string(m_id) + " sni [" + m_request.sni + "]");
            auto self = shared_from_this();
            boost::asio::async_read_until(m_stream, m_input, "\r\n\r\n",
                                          [self](const boost::system::error_code& ec,
                                                 std::size_t size) { self->OnHead(ec, size); });
        }

        void OnHead(const boost::system::error_code& ec, std::size_t size) {
            if (ec) return Fail("read head", ec);
            std::string head(boost::asio::buffers_begin(m_input.data()),
                             boost::asio::buffers_begin(m_input.data()) + size);
            m_input.consume(size);
            head.resize(head.size() - 4);
            m_request.head = head;
            std::istringstream lines(head);
            std::string line;
            std::getline(lines, line);
            m_request.requestLine = Trim(line);
            while (std::getline(lines, line)) {
                const auto colon = line.find(':');
                if (colon == std::string::npos) continue;
                m_request.headers.emplace_back(Trim(line.substr(0, colon)),
                                               Trim(line.substr(colon + 1)));
            }
            m_endpoint.Emit("request " + std::to_string(m_id) + " " + m_request.requestLine);
            std::size_t length = 0;
            const std::string lengthText = m_request.Header("Content-Length");
            if (!lengthText.empty()) {
                try {
                    length = static_cast<std::size_t>(std::stoull(lengthText));
                } catch (const std::exception&) {
                    length = kMaxBodyBytes + 1;
                }
            }
            if (length > kMaxBodyBytes) {
                return Fail("read body", boost::asio::error::message_size);
            }
            const std::size_t buffered = std::min(length, m_input.size());
            m_request.body.assign(boost::asio::buffers_begin(m_input.data()),
                                  boost::asio::buffers_begin(m_input.data()) + buffered);
            m_input.consume(buffered);
            m_rest.resize(length - buffered);
            auto self = shared_from_this();
            boost::asio::async_read(
                m_stream, boost::asio::buffer(m_rest),
                [self](const boost::system::error_code& ec, std::size_t) { self->OnBody(ec); });
        }

        void OnBody(const boost::system::error_code& ec) {
            if (ec) return Fail("read body", ec);
            m_request.body += m_rest;
            m_endpoint.Update([this](RestRecord& r) { r.requests.push_back(m_request); });
            if (m_reply.kind == RestReply::Kind::StallAnswer) {
                m_endpoint.Emit("stall " + std::to_string(m_id) + " answer");
                return;
            }
            if (m_reply.kind == RestReply::Kind::Raw) {
                m_answer = m_reply.body;
            } else {
                std::string answer =
                    "HTTP/1.1 " + std::to_string(m_reply.status) + " " + ReasonOf(m_reply) +
                    "\r\n" + "Content-Length: " + std::to_string(m_reply.body.size()) + "\r\n";
                for (const auto& header : m_reply.headers) {
                    answer += header.first + ": " + header.second + "\r\n";
                }
                answer += "\r\n";
                m_answer = answer + m_reply.body;
            }
            m_endpoint.Emit("status " + std::to_string(m_id) + " " +
                            std::to_string(m_reply.status));
            auto self = shared_from_this();
            boost::asio::async_write(m_stream, boost::asio::buffer(m_answer),
                                     [self](const boost::system::error_code& ec, std::size_t) {
                                         if (ec) return self->End();
                                         self->Drain();
                                     });
        }

        // Waits for the client to end the connection.
        void Drain() {
            auto self = shared_from_this();
            m_stream.async_read_some(boost::asio::buffer(m_drain),
                                     [self](const boost::system::error_code& ec, std::size_t) {
                                         if (ec) return self->End();
                                         self->Drain();
                                     });
        }

        Impl& m_endpoint;
        TlsStream m_stream;
        const int m_id;
        const RestReply m_reply;
        boost::asio::streambuf m_input;
        std::string m_rest;
        std::string m_answer;
        std::array<char, 4096> m_drain{};
        RestRequest m_request;
        bool m_ended = false;
    };

    void Accept() {
        acceptor->async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
            if (ec) return;  // closed by Stop
            int id = 0;
            Update([&](RestRecord& r) { id = ++r.accepted; });
            Emit("accept " + std::to_string(id));
            auto session = std::make_shared<Session>(*this, std::move(socket), id, NextReply());
            sessions.push_back(session);
            session->Start();
            Accept();
        });
    }

    RestOptions options;
    boost::asio::ssl::context tls;
    mutable std::mutex lock;
    std::condition_variable changed;
    RestRecord record;
    std::deque<RestReply> script;
    RestReply defaultReply;
    EventSink_t sink;
    boost::asio::io_context io;
    std::unique_ptr<tcp::acceptor> acceptor;
    // I/O thread, or any thread once it has ended. Stalled sessions are kept
    // alive here until Stop.
    std::vector<std::shared_ptr<Session>> sessions;
    unsigned short port = 0;
    std::thread thread;
};

RestEndpoint::RestEndpoint(RestOptions options)
    : m_impl(std::make_shared<Impl>(std::move(options))) {}

RestEndpoint::~RestEndpoint() {
    Stop();
}

void RestEndpoint::Start() {
    Impl& d = *m_impl;
    if (d.thread.joinable() || d.acceptor) throw std::runtime_error("the endpoint runs already");
    try {
        d.tls.use_certificate_chain_file(d.options.certificateChainFile);
        d.tls.use_private_key_file(d.options.privateKeyFile, boost::asio::ssl::context::pem);
        if (d.options.requestClientCertificate) {
            d.tls.set_verify_mode(boost::asio::ssl::verify_peer);
            d.tls.set_verify_callback([](bool, boost::asio::ssl::verify_context&) { return true; });
        }
        const auto address = boost::asio::ip::make_address(d.options.ipv6 ? "::1" : "127.0.0.1");
        d.acceptor = std::make_unique<tcp::acceptor>(d.io, tcp::endpoint(address, 0));
    } catch (const boost::system::system_error& e) {
        throw std::runtime_error(std::string("the REST endpoint cannot start: ") + e.what());
    }
    d.port = d.acceptor->local_endpoint().port();
    d.Accept();
    d.thread = std::thread([&d] { d.io.run(); });
}

void RestEndpoint::Stop() {
    Impl& d = *m_impl;
    if (!d.thread.joinable()) return;
    d.io.stop();
    d.thread.join();
    boost::system::error_code ignored;
    d.acceptor->close(ignored);
    for (const auto& session : d.sessions) session->End();
    d.sessions.clear();
    d.io.restart();
    d.io.poll();
}

unsigned short RestEndpoint::Port() const {
    return m_impl->port;
}

std::string RestEndpoint::Host() const {
    return m_impl->options.ipv6 ? "::1" : "127.0.0.1";
}

void RestEndpoint::Script(const RestReply& reply) {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    m_impl->script.push_back(reply);
}

void RestEndpoint::SetDefaultReply(const RestReply& reply) {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    m_impl->defaultReply = reply;
}

RestRecord RestEndpoint::Snapshot() const {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return m_impl->record;
}

bool RestEndpoint::WaitUntil(const std::function<bool(const RestRecord&)>& condition,
                             std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> guard(m_impl->lock);
    return m_impl->changed.wait_for(guard, deadline, [&] { return condition(m_impl->record); });
}

void RestEndpoint::SetEventSink(EventSink_t sink) {
    m_impl->sink = std::move(sink);
}

}  // namespace zvtesthub
