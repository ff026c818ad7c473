#include "TestProxy.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zvtesthub {

namespace {

using boost::asio::ip::tcp;

// A request head larger than this is refused (400).
constexpr std::size_t kMaxHeadBytes = 16 * 1024;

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

bool SameSecret(const std::string& presented, const std::string& expected) {
    return !presented.empty() && presented.size() == expected.size() &&
           CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

// Splits "host:port" or "[v6]:port"; false when it is neither.
bool SplitAuthority(const std::string& authority, std::string& host, std::string& port) {
    const auto colon = authority.rfind(':');
    if (colon == std::string::npos || colon + 1 == authority.size()) return false;
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return !host.empty() &&
           std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
}

const char* ReasonOf(int status) {
    switch (status) {
        case 200:
            return "Connection established";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 407:
            return "Proxy Authentication Required";
        default:
            return "Bad Gateway";
    }
}

}  // namespace

std::string ProxyRequest::Header(const std::string& name) const {
    const std::string wanted = Lower(name);
    for (const auto& header : headers) {
        if (Lower(header.first) == wanted) return header.second;
    }
    return std::string();
}

std::string BasicCredentials(const std::string& user, const std::string& password) {
    const std::string plain = user + ":" + password;
    std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&encoded[0]),
                                       reinterpret_cast<const unsigned char*>(plain.data()),
                                       static_cast<int>(plain.size()));
    encoded.resize(static_cast<std::size_t>(std::max(length, 0)));
    return "Basic " + encoded;
}

struct TestProxy::Impl : std::enable_shared_from_this<TestProxy::Impl> {
    explicit Impl(ProxyOptions opts) : options(std::move(opts)) {}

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

    class Session : public std::enable_shared_from_this<Session> {
    public:
        Session(Impl& proxy, tcp::socket socket, int id)
            : m_proxy(proxy),
              m_client(std::move(socket)),
              m_upstream(proxy.io),
              m_id(id),
              m_head(kMaxHeadBytes) {}

        void Start() {
            auto self = shared_from_this();
            boost::asio::async_read_until(m_client, m_head, "\r\n\r\n",
                                          [self](const boost::system::error_code& ec,
                                                 std::size_t size) { self->OnHead(ec, size); });
        }

    private:
        void OnHead(const boost::system::error_code& ec, std::size_t size) {
            if (ec) {
                // A head that outgrows the buffer, or a client that left.
                if (ec == boost::asio::error::not_found) Answer(400, false);
                return;
            }
            std::string head(boost::asio::buffers_begin(m_head.data()),
                             boost::asio::buffers_begin(m_head.data()) + size);
            m_head.consume(size);
            head.resize(head.size() - 4);

            ProxyRequest request;
            request.connection = m_id;
            request.head = head;
            std::istringstream lines(head);
            std::string line;
            std::getline(lines, line);
            request.requestLine = Trim(line);
            while (std::getline(lines, line)) {
                const auto colon = line.find(':');
                if (colon == std::string::npos) continue;
                request.headers.emplace_back(Trim(line.substr(0, colon)),
                                             Trim(line.substr(colon + 1)));
            }
            m_proxy.Emit("request " + std::to_string(m_id) + " " + request.requestLine);
            for (const auto& header : request.headers) {
                m_proxy.Emit("header " + std::to_string(m_id) + " " + header.first + ": " +
                             header.second);
            }

            std::istringstream words(request.requestLine);
            std::string method, authority, version, host, port;
            words >> method >> authority >> version;
            int status = 200;
            if (method != "CONNECT" || !SplitAuthority(authority, host, port)) {
                status = 400;
            } else if (!m_proxy.options.user.empty() &&
                       !SameSecret(
                           request.Header("Proxy-Authorization"),
                           BasicCredentials(m_proxy.options.user, m_proxy.options.password))) {
                status = 407;
            } else {
                boost::system::error_code parse;
                const auto address = boost::asio::ip::make_address(host, parse);
                if (parse || !address.is_loopback()) {
                    status = 403;
                } else {
                    m_target = tcp::endpoint(address, static_cast<unsigned short>(std::stoi(port)));
                }
            }
            if (m_proxy.options.stall) {
                m_proxy.Update([&](ProxyRecord& r) { r.requests.push_back(request); });
                m_proxy.Emit("stall " + std::to_string(m_id));
                Discard();
                return;
            }
            request.status = status;
            m_proxy.Update([&](ProxyRecord& r) { r.requests.push_back(request); });
            if (status != 200) {
                Answer(status, false);
                return;
            }
            auto self = shared_from_this();
            m_upstream.async_connect(m_target, [self](const boost::system::error_code& ec) {
                if (ec) {
                    self->Answer(502, false);
                } else {
                    self->Answer(200, true);
                }
            });
        }

        // Reads and drops what the client sends until it leaves; the pending
        // read keeps a stalled session alive.
        void Discard() {
            auto self = shared_from_this();
            m_client.async_read_some(boost::asio::buffer(m_upBuffer),
                                     [self](const boost::system::error_code& ec, std::size_t) {
                                         if (ec) return self->End();
                                         self->Discard();
                                     });
        }

        void Answer(int status, bool tunnel) {
            std::string response =
                "HTTP/1.1 " + std::to_string(status) + " " + ReasonOf(status) + "\r\n";
            if (status == 407) response += "Proxy-Authenticate: Basic realm=\"zvtestproxy\"\r\n";
            if (!tunnel) response += "Content-Length: 0\r\nConnection: close\r\n";
            response += "\r\n";
            m_response = response;
            m_proxy.Emit("status " + std::to_string(m_id) + " " + std::to_string(status));
            auto self = shared_from_this();
            boost::asio::async_write(
                m_client, boost::asio::buffer(m_response),
                [self, tunnel](const boost::system::error_code& ec, std::size_t) {
                    if (ec || !tunnel) {
                        self->End();
                        return;
                    }
                    self->OpenTunnel();
                });
        }

        void OpenTunnel() {
            m_proxy.Update([](ProxyRecord& r) {
                ++r.tunnels;
                ++r.openTunnels;
            });
            m_tunnel = true;
            m_proxy.Emit("tunnel " + std::to_string(m_id));
            // Bytes the client sent behind the head go first.
            if (m_head.size() != 0) {
                const std::string early(boost::asio::buffers_begin(m_head.data()),
                                        boost::asio::buffers_end(m_head.data()));
                m_head.consume(m_head.size());
                m_early = early;
                auto self = shared_from_this();
                boost::asio::async_write(
                    m_upstream, boost::asio::buffer(m_early),
                    [self](const boost::system::error_code& ec, std::size_t n) {
                        if (ec) return self->End();
                        self->m_proxy.Update([n](ProxyRecord& r) { r.bytesUp += n; });
                        self->Relay(true);
                    });
            } else {
                Relay(true);
            }
            Relay(false);
        }

        // Carries one direction until either side ends.
        void Relay(bool up) {
            tcp::socket& from = up ? m_client : m_upstream;
            auto& buffer = up ? m_upBuffer : m_downBuffer;
            auto self = shared_from_this();
            from.async_read_some(
                boost::asio::buffer(buffer),
                [self, up](const boost::system::error_code& ec, std::size_t n) {
                    if (ec) return self->End();
                    tcp::socket& to = up ? self->m_upstream : self->m_client;
                    auto& data = up ? self->m_upBuffer : self->m_downBuffer;
                    boost::asio::async_write(
                        to, boost::asio::buffer(data, n),
                        [self, up](const boost::system::error_code& ec, std::size_t written) {
                            if (ec) return self->End();
                            self->m_proxy.Update([up, written](ProxyRecord& r) {
                                (up ? r.bytesUp : r.bytesDown) += written;
                            });
                            self->Relay(up);
                        });
                });
        }

    public:
        void End() {
            if (m_ended) return;
            m_ended = true;
            boost::system::error_code ignored;
            m_client.shutdown(tcp::socket::shutdown_both, ignored);
            m_client.close(ignored);
            m_upstream.shutdown(tcp::socket::shutdown_both, ignored);
            m_upstream.close(ignored);
            if (m_tunnel) m_proxy.Update([](ProxyRecord& r) { --r.openTunnels; });
            m_proxy.Emit("end " + std::to_string(m_id));
        }

    private:
        Impl& m_proxy;
        tcp::socket m_client;
        tcp::socket m_upstream;
        const int m_id;
        boost::asio::streambuf m_head;
        tcp::endpoint m_target;
        std::string m_response;
        std::string m_early;
        std::array<char, 16384> m_upBuffer{};
        std::array<char, 16384> m_downBuffer{};
        bool m_tunnel = false;
        bool m_ended = false;
    };

    void Accept() {
        acceptor->async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
            if (ec) return;  // closed by Stop
            int id = 0;
            Update([&](ProxyRecord& r) { id = ++r.accepted; });
            Emit("accept " + std::to_string(id));
            auto session = std::make_shared<Session>(*this, std::move(socket), id);
            sessions.push_back(session);
            session->Start();
            Accept();
        });
    }

    ProxyOptions options;
    mutable std::mutex lock;
    std::condition_variable changed;
    ProxyRecord record;
    EventSink_t sink;
    boost::asio::io_context io;
    std::unique_ptr<tcp::acceptor> acceptor;
    // I/O thread, or any thread once it has ended.
    std::vector<std::weak_ptr<Session>> sessions;
    unsigned short port = 0;
    std::thread thread;
};

TestProxy::TestProxy(ProxyOptions options) : m_impl(std::make_shared<Impl>(std::move(options))) {}

TestProxy::~TestProxy() {
    Stop();
}

void TestProxy::Start() {
    Impl& d = *m_impl;
    if (d.thread.joinable() || d.acceptor) throw std::runtime_error("the proxy runs already");
    const auto address = boost::asio::ip::make_address(d.options.ipv6 ? "::1" : "127.0.0.1");
    try {
        d.acceptor = std::make_unique<tcp::acceptor>(d.io, tcp::endpoint(address, 0));
    } catch (const boost::system::system_error& e) {
        throw std::runtime_error(std::string("the proxy cannot listen: ") + e.what());
    }
    d.port = d.acceptor->local_endpoint().port();
    d.Accept();
    d.thread = std::thread([&d] { d.io.run(); });
}

void TestProxy::Stop() {
    Impl& d = *m_impl;
    if (!d.thread.joinable()) return;
    d.io.stop();
    d.thread.join();
    // With the I/O thread gone, close every socket here and let the aborted
    // handlers run out, which drops the sessions.
    boost::system::error_code ignored;
    d.acceptor->close(ignored);
    for (const auto& weak : d.sessions) {
        if (const auto session = weak.lock()) session->End();
    }
    d.sessions.clear();
    d.io.restart();
    d.io.poll();
}

unsigned short TestProxy::Port() const {
    return m_impl->port;
}

std::string TestProxy::Host() const {
    return m_impl->options.ipv6 ? "::1" : "127.0.0.1";
}

std::string TestProxy::Url() const {
    return std::string("http://") + (m_impl->options.ipv6 ? "[::1]" : "127.0.0.1") + ":" +
           std::to_string(Port());
}

ProxyRecord TestProxy::Snapshot() const {
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return m_impl->record;
}

bool TestProxy::WaitUntil(const std::function<bool(const ProxyRecord&)>& condition,
                          std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> guard(m_impl->lock);
    return m_impl->changed.wait_for(guard, deadline, [&] { return condition(m_impl->record); });
}

void TestProxy::SetEventSink(EventSink_t sink) {
    m_impl->sink = std::move(sink);
}

}  // namespace zvtesthub
