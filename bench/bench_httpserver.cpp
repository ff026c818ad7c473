// The local HTTP server under one Boost.Asio load client on loopback, with
// 1 and 16 keep-alive connections, each run bounded in requests and time:
// shared-secret pings, and exchanges that take 64 KiB queued for the server
// from the real synchronous server queue processor. Beside each, a bare
// Boost.Asio responder on 3 threads answers the same request bytes with the
// same reply bytes without parsing anything. After the runs: the process's
// descriptor count against its baseline, and the CPU of an idle server
// over 10 s.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Agent.Service.Lib/base/CertificateAdapters.h"
#include "Agent.Service.Lib/httpserver/request_handler.h"
#include "Agent.Service.Lib/httpserver/server.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "AsyncRpcCommon/data/MemoryData.h"
#include "AsyncRpcCommon/xml/MapXml.h"
#include "core/logging/logger.h"
#include "core/security/securestring.h"
#include "core/settings/XmlParameters.h"
#include "figures_reporter.h"

namespace {

using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;

constexpr std::size_t kExchangeBytes = 64 * 1024;
constexpr std::size_t kMaxRequests = 20000;
constexpr auto kMaxRunTime = std::chrono::seconds(3);
const char kSecret[] = "bench-secret";

std::size_t OpenDescriptors() {
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir)) ++count;
        ::closedir(dir);
    }
    return count;
}

// The agent state with a shared secret, read once per process.
void ConfigureAgent() {
    static const bool done = [] {
        InstallCertificateServices();
        ywAsyncRpcCommon::CMapXml document("configuration");
        document.GetTree() = ywCore::xml::Parse(
            "<configuration><executer><FipsMode>false</FipsMode><ExecutionMode>agent</"
            "ExecutionMode></executer><certificate><SharedSecret>" +
            ywCore::securestring(kSecret).ToBase64() +
            "</SharedSecret></certificate></configuration>");
        TaskExecuter::instance()->ProcessConfigXml(document);
        return true;
    }();
    (void)done;
}

std::string Put(const std::string& body) {
    return "PUT /zorvik/agent/v1 HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string SharedSecretPing() {
    const std::string hash = http::server3::request_handler::compute_hash(
        "", "bench-challenge", "", "hello", ywCore::securestring(kSecret));
    return Put(
        "{\"ver\":\"2.0\",\"func\":\"ping\",\"data\":\"hello\",\"ss_cc\":\"bench-challenge\","
        "\"ss_cert\":\"\",\"ss_hash\":\"" +
        hash + "\"}");
}

std::string Exchange() {
    return Put(
        "{\"ver\":\"2.0\",\"func\":\"exchange\",\"id\":\"S.ZUR\",\"manifest\":\"\",\"data\":\"\"}");
}

void QueueForServer() {
    static const std::vector<unsigned char> bytes(kExchangeBytes, 0x5A);
    auto message = std::make_shared<ywAsyncRpcCommon::CMemoryData>("bench");
    message->Write(0, bytes.data(), bytes.size());
    TaskExecuter::instance()->GetSyncServerQueueProcessor().Send("S.ZUR", message);
}

// One Boost.Asio client thread driving `connections` keep-alive
// connections, each sending the request again as soon as its reply is
// complete, until kMaxRequests replies or kMaxRunTime.
class LoadClient {
public:
    struct Result {
        std::vector<double> micros;
        double seconds = 0;
        std::string firstReply;
        bool failed = false;
    };

    LoadClient(std::uint16_t port, std::string request, std::function<void()> before)
        : m_port(port), m_request(std::move(request)), m_before(std::move(before)) {}

    Result Run(int connections) {
        m_result = Result();
        m_sent = 0;
        m_begin = Clock::now();
        std::vector<std::shared_ptr<Conn>> conns;
        for (int i = 0; i < connections; ++i) {
            auto conn = std::make_shared<Conn>(m_io);
            boost::system::error_code error;
            conn->socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), m_port),
                                 error);
            if (error) {
                m_result.failed = true;
                return m_result;
            }
            conn->socket.set_option(tcp::no_delay(true));
            conns.push_back(conn);
            Send(conn);
        }
        m_io.run();
        m_io.restart();
        m_result.seconds = std::chrono::duration<double>(Clock::now() - m_begin).count();
        return m_result;
    }

private:
    struct Conn {
        explicit Conn(boost::asio::io_context& io) : socket(io) {}
        tcp::socket socket;
        boost::asio::streambuf input;
        Clock::time_point started;
    };

    void Send(const std::shared_ptr<Conn>& conn) {
        if (m_sent >= kMaxRequests || Clock::now() - m_begin > kMaxRunTime) return;
        ++m_sent;
        if (m_before) m_before();
        conn->started = Clock::now();
        boost::asio::async_write(conn->socket, boost::asio::buffer(m_request),
                                 [this, conn](const boost::system::error_code& error, std::size_t) {
                                     if (error) {
                                         m_result.failed = true;
                                         return;
                                     }
                                     ReadHead(conn);
                                 });
    }

    void ReadHead(const std::shared_ptr<Conn>& conn) {
        boost::asio::async_read_until(
            conn->socket, conn->input, "\r\n\r\n",
            [this, conn](const boost::system::error_code& error, std::size_t headBytes) {
                if (error) {
                    m_result.failed = true;
                    return;
                }
                const auto data = conn->input.data();
                const std::string head(static_cast<const char*>(data.data()), headBytes);
                const auto at = head.find("Content-Length: ");
                const std::size_t total =
                    headBytes + (at == std::string::npos ? 0 : std::stoul(head.substr(at + 16)));
                const std::size_t missing =
                    total > conn->input.size() ? total - conn->input.size() : 0;
                boost::asio::async_read(
                    conn->socket, conn->input, boost::asio::transfer_exactly(missing),
                    [this, conn, total](const boost::system::error_code& e, std::size_t) {
                        if (e) {
                            m_result.failed = true;
                            return;
                        }
                        if (m_result.firstReply.empty()) {
                            m_result.firstReply.assign(
                                static_cast<const char*>(conn->input.data().data()), total);
                        }
                        conn->input.consume(total);
                        m_result.micros.push_back(
                            std::chrono::duration<double, std::micro>(Clock::now() - conn->started)
                                .count());
                        Send(conn);
                    });
            });
    }

    boost::asio::io_context m_io;
    std::uint16_t m_port;
    std::string m_request;
    std::function<void()> m_before;
    Result m_result;
    std::size_t m_sent = 0;
    Clock::time_point m_begin;
};

// Reads the request's byte count and writes the fixed reply, on 3 threads.
class BareResponder {
public:
    BareResponder(std::size_t requestBytes, std::string reply)
        : m_acceptor(m_io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          m_requestBytes(requestBytes),
          m_reply(std::move(reply)) {
        Accept();
        for (int i = 0; i < 3; ++i) m_threads.emplace_back([this] { m_io.run(); });
    }
    ~BareResponder() {
        m_io.stop();
        for (auto& thread : m_threads) thread.join();
    }
    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }

private:
    struct Conn {
        explicit Conn(boost::asio::io_context& io) : socket(io) {}
        tcp::socket socket;
        std::vector<char> request;
    };

    void Accept() {
        auto conn = std::make_shared<Conn>(m_io);
        m_acceptor.async_accept(conn->socket, [this, conn](const boost::system::error_code& e) {
            if (e) return;
            conn->socket.set_option(tcp::no_delay(true));
            conn->request.resize(m_requestBytes);
            Serve(conn);
            Accept();
        });
    }

    void Serve(const std::shared_ptr<Conn>& conn) {
        boost::asio::async_read(
            conn->socket, boost::asio::buffer(conn->request),
            [this, conn](const boost::system::error_code& e, std::size_t) {
                if (e) return;
                boost::asio::async_write(
                    conn->socket, boost::asio::buffer(m_reply),
                    [this, conn](const boost::system::error_code& w, std::size_t) {
                        if (!w) Serve(conn);
                    });
            });
    }

    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::size_t m_requestBytes;
    std::string m_reply;
    std::vector<std::thread> m_threads;
};

// The server of the process, made on first use.
http::server3::server& Server() {
    static std::unique_ptr<http::server3::server> server = [] {
        ConfigureAgent();
        auto s = std::make_unique<http::server3::server>("127.0.0.1", 0, ".", 3, false);
        s->run(false);
        return s;
    }();
    return *server;
}

std::string g_pingReply;
std::string g_exchangeReply;

void Report(benchmark::State& state, LoadClient::Result& result) {
    if (result.failed || result.micros.empty()) {
        state.SkipWithError("the load client failed");
        return;
    }
    state.counters["per_second"] = static_cast<double>(result.micros.size()) / result.seconds;
    RecordLatencyPercentiles(state, result.micros);
}

template <int kConnections>
void BM_ServerPing(benchmark::State& state) {
    LoadClient client(Server().port(), SharedSecretPing(), nullptr);
    for (auto _ : state) {
        auto result = client.Run(kConnections);
        if (g_pingReply.empty()) g_pingReply = result.firstReply;
        Report(state, result);
    }
}

template <int kConnections>
void BM_BarePing(benchmark::State& state) {
    if (g_pingReply.empty()) {
        state.SkipWithError("no server reply to copy");
        return;
    }
    const std::string request = SharedSecretPing();
    BareResponder bare(request.size(), g_pingReply);
    LoadClient client(bare.port(), request, nullptr);
    for (auto _ : state) {
        auto result = client.Run(kConnections);
        Report(state, result);
    }
}

template <int kConnections>
void BM_ServerExchange64K(benchmark::State& state) {
    // A passing ping from this address opens plain-HTTP exchanges.
    LoadClient(Server().port(), SharedSecretPing(), nullptr).Run(1);
    LoadClient client(Server().port(), Exchange(), &QueueForServer);
    for (auto _ : state) {
        auto result = client.Run(kConnections);
        if (g_exchangeReply.empty()) g_exchangeReply = result.firstReply;
        Report(state, result);
        if (result.firstReply.size() < kExchangeBytes) state.SkipWithError("exchange reply short");
    }
}

template <int kConnections>
void BM_BareExchange64K(benchmark::State& state) {
    if (g_exchangeReply.empty()) {
        state.SkipWithError("no server reply to copy");
        return;
    }
    const std::string request = Exchange();
    BareResponder bare(request.size(), g_exchangeReply);
    LoadClient client(bare.port(), request, nullptr);
    for (auto _ : state) {
        auto result = client.Run(kConnections);
        Report(state, result);
    }
}

std::size_t g_baselineDescriptors = 0;

void BM_IdleServerCpu(benchmark::State& state) {
    Server();
    for (auto _ : state) {
        const double before = ProcessCpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        state.counters["cpu_ms_per_10s"] = (ProcessCpuSeconds() - before) * 1000.0;
        state.counters["descriptors"] = static_cast<double>(OpenDescriptors());
        state.counters["baseline_descriptors"] = static_cast<double>(g_baselineDescriptors);
    }
}

BENCHMARK_TEMPLATE(BM_ServerPing, 1)->UseRealTime()->Iterations(1);
BENCHMARK_TEMPLATE(BM_ServerPing, 16)->UseRealTime()->Iterations(1);
BENCHMARK_TEMPLATE(BM_BarePing, 1)->UseRealTime()->Iterations(1);
BENCHMARK_TEMPLATE(BM_BarePing, 16)->UseRealTime()->Iterations(1);
BENCHMARK_TEMPLATE(BM_ServerExchange64K, 1)->UseRealTime()->Iterations(1);
BENCHMARK_TEMPLATE(BM_ServerExchange64K, 16)->UseRealTime()->Iterations(1);
BENCHMARK_TEMPLATE(BM_BareExchange64K, 1)->UseRealTime()->Iterations(1);
BENCHMARK_TEMPLATE(BM_BareExchange64K, 16)->UseRealTime()->Iterations(1);
BENCHMARK(BM_IdleServerCpu)->UseRealTime()->Iterations(1);

void Summary(const FiguresReporter& figures) {
    const auto line = [&](const char* what, const char* server, const char* bare, int n) {
        const std::string s = std::string(server) + "<" + std::to_string(n) + ">";
        const std::string b = std::string(bare) + "<" + std::to_string(n) + ">";
        const double rs = figures.Figure(s, "per_second");
        const double rb = figures.Figure(b, "per_second");
        std::printf(
            "%s, %d connection(s): server %.0f/s, bare %.0f/s, ratio %.2f; p50 %.0f us vs %.0f "
            "us, p99 %.0f us vs %.0f us\n",
            what, n, rs, rb, rs > 0 ? rb / rs : 0.0, figures.Figure(s, "p50_us"),
            figures.Figure(b, "p50_us"), figures.Figure(s, "p99_us"), figures.Figure(b, "p99_us"));
    };
    for (int n : {1, 16}) line("shared-secret pings", "BM_ServerPing", "BM_BarePing", n);
    for (int n : {1, 16}) {
        line("64 KiB exchanges", "BM_ServerExchange64K", "BM_BareExchange64K", n);
    }
    std::printf("descriptors after the runs: %.0f (baseline with the server listening %.0f)\n",
                figures.Figure("BM_IdleServerCpu", "descriptors"),
                figures.Figure("BM_IdleServerCpu", "baseline_descriptors"));
    std::printf("idle server CPU: %.1f ms in 10 s\n",
                figures.Figure("BM_IdleServerCpu", "cpu_ms_per_10s"));
}

}  // namespace

int main(int argc, char** argv) {
    // Logging off, so that the figures are those of the server path.
    ywCore::logger::instance()->set_enabled(false);
    Server();
    g_baselineDescriptors = OpenDescriptors();
    return RunWithFigures(argc, argv, &Summary);
}
