// Round trips of the websocket exchange protocol over loopback TLS: the
// agent's websocket client (begin_async_exchange, then poll_async_exchange
// until the call has ended) against the test hub answering each call at
// once. Each call carries 1 KB (512-byte manifest, 512 bytes of data) and so
// does each answer. The baseline, measured in the same run, is a bare
// websocketpp TLS client sending 1 KB binary frames to a bare websocketpp
// TLS echo server and waiting for each echo. A last run measures the CPU
// time the process spends over 10 s while a bound client waits in a poll
// that the hub leaves unanswered.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio.hpp>
#include <websocketpp/config/asio_client.hpp>
#include <websocketpp/server.hpp>

#include "HubCertificates.h"
#include "HubClient.h"
#include "TestHub.h"
#include "core/threading/ResetEvents.h"
#include "figures_reporter.h"
#include "tls_bench_main.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kManifestBytes = 512;
constexpr std::size_t kDataBytes = 512;
constexpr std::size_t kFrameBytes = kManifestBytes + kDataBytes;
constexpr const char* kDeviceId = "bench-agent.YWA";

// The certificates in a folder of their own for the whole run.
struct Folder {
    Folder() {
        char pattern[] = "/tmp/bench-wsexchange-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~Folder() {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

const zvtesthub::HubCertificates& Certificates() {
    static const Folder folder;
    static const zvtesthub::HubCertificates certificates(folder.path);
    return certificates;
}

// ---- the agent's client against the hub ----

zvtesthub::HubOptions HubOptions() {
    zvtesthub::HubOptions options;
    options.certificateChainFile = Certificates().caFile;
    options.privateKeyFile = Certificates().caKeyFile;
    options.clientCaFile = Certificates().caFile;
    return options;
}

// A started hub and a client bound to it, past its ping.
struct BoundClient {
    explicit BoundClient(const zvtesthub::Action& answer) : hub(HubOptions()) {
        hub.SetDefaultAction(answer);
        hub.Start();
        client = std::make_shared<zvtesthub::HubClient>(zvtesthub::TargetOf(hub), kDeviceId);
        client->Start(10000, nullptr);
        client->call_ping_impl(1000, nullptr);
    }
    // The wake event of the polls, never signalled (a client loop passes
    // its send-queue event).
    ywCore::event_handle_t Wake() const { return wake.GetHandle(); }
    ~BoundClient() {
        client->Stop(1000);
        client.reset();
        hub.Stop();
    }

    zvtesthub::TestHub hub;
    std::shared_ptr<zvtesthub::HubClient> client;
    ywCore::manualresetevent wake;
};

void BM_ExchangeThroughClient(benchmark::State& state) {
    BoundClient bound(zvtesthub::Action::Reply(std::string(kManifestBytes, 'm'),
                                               std::string(kDataBytes, '\x5A')));
    const std::string manifest(kManifestBytes, 'c');
    const std::vector<unsigned char> data(kDataBytes, 0xA5);
    std::vector<double> micros;
    for (auto _ : state) {
        const auto begin = Clock::now();
        bound.client->begin_async_exchange(kDeviceId, manifest, data, 5000, nullptr);
        RPC_STATUS status = 0xFFFF;
        ywAsyncRpcCommon::ClientManifestExchangeData_ptr_t answer;
        std::pair<std::uint64_t, bool> result{0, true};
        while (result.second) {
            result = bound.client->poll_async_exchange(status, answer, 5000, bound.Wake(), nullptr);
        }
        if (result.first != 0 || status != 0 || !answer || answer->GetDataSize() != kDataBytes) {
            state.SkipWithError("an exchange ended without the hub's answer");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    RecordLatencyPercentiles(state, micros);
}

// ---- the bare baseline: websocketpp TLS client and echo server ----

using EchoServer = websocketpp::server<websocketpp::config::asio_tls>;
using EchoClient = websocketpp::client<websocketpp::config::asio_tls_client>;

struct Echo {
    Echo() {
        server.clear_access_channels(websocketpp::log::alevel::all);
        server.clear_error_channels(websocketpp::log::elevel::all);
        server.init_asio();
        server.set_reuse_addr(true);
        server.set_tls_init_handler([](websocketpp::connection_hdl) {
            auto context =
                std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
            context->use_certificate_chain_file(Certificates().caFile);
            context->use_private_key_file(Certificates().caKeyFile, boost::asio::ssl::context::pem);
            return context;
        });
        server.set_message_handler(
            [this](websocketpp::connection_hdl hdl, EchoServer::message_ptr message) {
                websocketpp::lib::error_code ec;
                server.send(hdl, message->get_payload(), message->get_opcode(), ec);
            });
        server.listen(
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        server.start_accept();
        boost::system::error_code ec;
        port = server.get_local_endpoint(ec).port();
        serverThread = std::thread([this] { server.run(); });

        client.clear_access_channels(websocketpp::log::alevel::all);
        client.clear_error_channels(websocketpp::log::elevel::all);
        client.init_asio();
        client.set_tls_init_handler([](websocketpp::connection_hdl) {
            auto context =
                std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
            context->load_verify_file(Certificates().caFile);
            context->set_verify_mode(boost::asio::ssl::verify_peer);
            return context;
        });
        client.set_open_handler([this](websocketpp::connection_hdl hdl) {
            std::lock_guard<std::mutex> guard(lock);
            connection = hdl;
            open = true;
            changed.notify_all();
        });
        client.set_message_handler([this](websocketpp::connection_hdl, EchoClient::message_ptr) {
            std::lock_guard<std::mutex> guard(lock);
            ++echoes;
            changed.notify_all();
        });
        websocketpp::lib::error_code ec2;
        auto con = client.get_connection("wss://127.0.0.1:" + std::to_string(port) + "/echo", ec2);
        if (ec2) throw std::runtime_error("echo connection: " + ec2.message());
        client.connect(con);
        clientThread = std::thread([this] { client.run(); });
        std::unique_lock<std::mutex> guard(lock);
        if (!changed.wait_for(guard, 10s, [this] { return open; })) {
            throw std::runtime_error("the echo client did not connect");
        }
    }
    ~Echo() {
        client.stop();
        server.stop();
        clientThread.join();
        serverThread.join();
    }

    // Sends one frame and waits for its echo.
    bool RoundTrip(const std::string& frame) {
        websocketpp::lib::error_code ec;
        std::unique_lock<std::mutex> guard(lock);
        const std::uint64_t before = echoes;
        guard.unlock();
        client.send(connection, frame, websocketpp::frame::opcode::binary, ec);
        if (ec) return false;
        guard.lock();
        return changed.wait_for(guard, 5s, [&] { return echoes > before; });
    }

    EchoServer server;
    EchoClient client;
    unsigned short port = 0;
    std::thread serverThread;
    std::thread clientThread;
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    websocketpp::connection_hdl connection;
    std::uint64_t echoes = 0;
};

void BM_RawEchoBaseline(benchmark::State& state) {
    Echo echo;
    const std::string frame(kFrameBytes, '\xA5');
    std::vector<double> micros;
    for (auto _ : state) {
        const auto begin = Clock::now();
        if (!echo.RoundTrip(frame)) {
            state.SkipWithError("an echo did not come back");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    RecordLatencyPercentiles(state, micros);
}

// ---- idle ----

void BM_IdleClientInPendingPoll(benchmark::State& state) {
    BoundClient bound(zvtesthub::Action::Silence());
    for (auto _ : state) {
        bound.client->begin_async_exchange(kDeviceId, "m", {}, 10000, nullptr);
        RPC_STATUS status = 0;
        ywAsyncRpcCommon::ClientManifestExchangeData_ptr_t answer;
        const double before = ProcessCpuSeconds();
        const auto result =
            bound.client->poll_async_exchange(status, answer, 10000, bound.Wake(), nullptr);
        state.counters["cpu_ms_per_10s"] = (ProcessCpuSeconds() - before) * 1000.0;
        if (result.first != 258) state.SkipWithError("the poll did not wait its whole time");
    }
}

BENCHMARK(BM_ExchangeThroughClient)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawEchoBaseline)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_IdleClientInPendingPoll)->UseRealTime()->Iterations(1);

void Summary(const FiguresReporter& figures) {
    const double client = figures.Figure("BM_ExchangeThroughClient", "items_per_second");
    const double raw = figures.Figure("BM_RawEchoBaseline", "items_per_second");
    if (client > 0 && raw > 0) {
        std::printf(
            "1 KB round trips per second: client %.0f, bare websocketpp %.0f, ratio %.2f; "
            "p50 %.0f us vs %.0f us, p99 %.0f us vs %.0f us\n",
            client, raw, raw / client, figures.Figure("BM_ExchangeThroughClient", "p50_us"),
            figures.Figure("BM_RawEchoBaseline", "p50_us"),
            figures.Figure("BM_ExchangeThroughClient", "p99_us"),
            figures.Figure("BM_RawEchoBaseline", "p99_us"));
    }
    std::printf("process CPU while a bound client waits in a pending poll: %.1f ms in 10 s\n",
                figures.Figure("BM_IdleClientInPendingPoll", "cpu_ms_per_10s"));
}

}  // namespace

int main(int argc, char** argv) {
    return zvbench::RunTlsBenchmarks(argc, argv, &Summary);
}
