// A reconnect storm against a server that refuses connections: 300 cycles
// of the agent's websocket client connecting to a closed loopback port,
// failing and being stopped, every stopped client kept afterwards as the
// deferred clients keep them (for minutes). It reports the time per cycle
// and the process's descriptors, threads and resident memory before and
// after the storm. The baseline, measured in the same run, is a raw socket
// connecting to the same closed port and closed again.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ssl/verify_context.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Provision.Client.Lib/websocket/WebSocketClientBase.h"
#include "bare_ws_client.h"
#include "closed_port.h"
#include "figures_reporter.h"
#include "tls_bench_main.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCycles = 300;

using StormClient = zvtest::BareWebSocketClient;

double EntriesOf(const char* folder) {
    double count = 0;
    if (DIR* dir = ::opendir(folder)) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(dir);
    }
    return count;
}

double RssMiB() {
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
           (1024.0 * 1024.0);
}

void RecordProcess(benchmark::State& state, const char* when) {
    state.counters[std::string("fd_") + when] = EntriesOf("/proc/self/fd");
    state.counters[std::string("threads_") + when] = EntriesOf("/proc/self/task");
    state.counters[std::string("rss_mib_") + when] = RssMiB();
}

ProvisionClientLib::ConnectionTarget_t ClosedTarget(int port) {
    ProvisionClientLib::ConnectionTarget_t target;
    target.address = "127.0.0.1";
    target.port = std::to_string(port);
    return target;
}

// One client's connect, failure and stop; false when the start did not fail.
bool FailAndStop(const ProvisionClientLib::ConnectionTarget_t& target,
                 std::vector<std::shared_ptr<StormClient>>& kept) {
    auto client = std::make_shared<StormClient>(target, "MessagingHub",
                                                "zorvik/agentmanagement/msg", "bench-agent.YWA");
    bool failed = false;
    try {
        client->Start(10000, nullptr);
    } catch (...) {
        failed = true;
    }
    client->Stop(1000);
    kept.push_back(std::move(client));
    return failed;
}

void BM_ConnectFailStopStorm(benchmark::State& state) {
    const int port = zvtest::ClosedLoopbackPort();
    const auto target = ClosedTarget(port);
    std::vector<std::shared_ptr<StormClient>> kept;
    // What the process sets up for its first connection is not the storm's.
    FailAndStop(target, kept);
    kept.clear();
    for (auto _ : state) {
        RecordProcess(state, "before");
        const auto begin = Clock::now();
        for (int i = 0; i < kCycles; ++i) {
            if (!FailAndStop(target, kept)) {
                state.SkipWithError("a start against the closed port did not fail");
                return;
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        RecordProcess(state, "after");
        state.counters["us_per_cycle"] = seconds * 1e6 / kCycles;
        kept.clear();
    }
}

void BM_RawConnectRefusedBaseline(benchmark::State& state) {
    const int port = zvtest::ClosedLoopbackPort();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<unsigned short>(port));
    for (auto _ : state) {
        const auto begin = Clock::now();
        for (int i = 0; i < kCycles; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const bool refused =
                fd >= 0 &&
                ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0;
            if (fd >= 0) ::close(fd);
            if (!refused) {
                state.SkipWithError("a connect to the closed port did not fail");
                return;
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        state.counters["us_per_cycle"] = seconds * 1e6 / kCycles;
    }
}

BENCHMARK(BM_ConnectFailStopStorm)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_RawConnectRefusedBaseline)->UseRealTime()->Iterations(1)->Repetitions(3);

void Summary(const FiguresReporter& figures) {
    const auto storm = [&](const char* counter) {
        return figures.Figure("BM_ConnectFailStopStorm", counter);
    };
    const double client = storm("us_per_cycle");
    const double raw = figures.Figure("BM_RawConnectRefusedBaseline", "us_per_cycle");
    std::printf(
        "%d connect-fail-Stop cycles, the stopped clients kept: %.0f us per cycle, raw refused "
        "connect %.1f us, ratio %.0f; descriptors %.0f -> %.0f, threads %.0f -> %.0f, RSS %.1f -> "
        "%.1f MiB\n",
        kCycles, client, raw, raw > 0 ? client / raw : 0.0, storm("fd_before"), storm("fd_after"),
        storm("threads_before"), storm("threads_after"), storm("rss_mib_before"),
        storm("rss_mib_after"));
}

}  // namespace

int main(int argc, char** argv) {
    return zvbench::RunTlsBenchmarks(argc, argv, &Summary);
}
