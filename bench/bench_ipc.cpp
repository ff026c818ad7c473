// Round trips between two processes over an endpoint's queue pair, next to
// the same traffic over a plain pipe pair: ping (a request of 8 bytes and a
// short reply) and an exchange of 64 KiB each way. The second process is
// this program started again with a serving role.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "Agent.Interprocess.Comm/IpcMqClient.h"
#include "Agent.Interprocess.Comm/IpcMqServer.h"

namespace {

constexpr std::size_t kExchangeBytes = 64 * 1024;

bool ReadAll(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The second process, on its standard input and output.
class Partner {
public:
    explicit Partner(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        std::vector<std::string> argv = {"/proc/self/exe"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(&a[0]);
        cargv.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execv(cargv[0], cargv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_to = in[1];
        m_from = out[0];
    }
    ~Partner() {
        ::close(m_to);
        ::close(m_from);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    int To() const { return m_to; }
    int From() const { return m_from; }

private:
    pid_t m_pid = -1;
    int m_to = -1;
    int m_from = -1;
};

// Serving roles of the second process.
int PipeEcho() {
    std::vector<char> data;
    std::uint64_t size = 0;
    while (ReadAll(0, &size, sizeof(size))) {
        data.resize(size);
        if (!ReadAll(0, data.data(), size)) return 1;
        if (!WriteAll(1, &size, sizeof(size)) || !WriteAll(1, data.data(), size)) return 1;
    }
    return 0;
}

bool InputEnded() {
    pollfd in = {0, POLLIN, 0};
    return ::poll(&in, 1, 0) > 0;
}

int QueueServe(const std::string& endpoint) {
    zvIPC::MqServerRegistration server(endpoint, "", 10, 524288);
    server.pingHandler = [](const zvIPC::MqPing::Input&) {
        return zvIPC::MqPing::Results{"1.0.0.0"};
    };
    server.exchangeHandler = [](const zvIPC::MqExchange::Input& input) {
        return zvIPC::MqExchange::Results{input.command, input.data};
    };
    WriteAll(1, "r", 1);
    server.Serve(zvIPC::MqTimeouts(boost::posix_time::milliseconds(100),
                                   boost::posix_time::seconds(300), [] { return InputEnded(); }));
    return 0;
}

std::string Endpoint() {
    return "bench." + std::to_string(::getpid());
}

const zvIPC::MqTimeouts& Timeouts() {
    static const zvIPC::MqTimeouts timeouts(boost::posix_time::seconds(1),
                                            boost::posix_time::seconds(300), nullptr);
    return timeouts;
}

void BM_QueuePairPing(benchmark::State& state) {
    const std::string endpoint = Endpoint();
    Partner partner({"--queue-serve", endpoint});
    char ready;
    ReadAll(partner.From(), &ready, 1);
    zvIPC::MqClientBase client(endpoint, "", 10, 524288);
    zvIPC::MqClientProxy<zvIPC::MqPing> ping(client);
    for (auto _ : state) benchmark::DoNotOptimize(ping.Execute({}, Timeouts()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueuePairPing)->UseRealTime();

void BM_PipePairPing(benchmark::State& state) {
    Partner partner({"--pipe-echo"});
    std::uint64_t size = 0;
    for (auto _ : state) {
        WriteAll(partner.To(), &size, sizeof(size));
        ReadAll(partner.From(), &size, sizeof(size));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PipePairPing)->UseRealTime();

void BM_QueuePairExchange64K(benchmark::State& state) {
    const std::string endpoint = Endpoint();
    Partner partner({"--queue-serve", endpoint});
    char ready;
    ReadAll(partner.From(), &ready, 1);
    zvIPC::MqClientBase client(endpoint, "", 10, 524288);
    zvIPC::MqClientProxy<zvIPC::MqExchange> exchange(client);
    const zvIPC::MqExchange::Input input{"bench", "cmd",
                                         std::vector<std::uint8_t>(kExchangeBytes, 0x5A)};
    for (auto _ : state) benchmark::DoNotOptimize(exchange.Execute(input, Timeouts()));
    state.SetBytesProcessed(state.iterations() * 2 * kExchangeBytes);
}
BENCHMARK(BM_QueuePairExchange64K)->UseRealTime();

void BM_PipePairExchange64K(benchmark::State& state) {
    Partner partner({"--pipe-echo"});
    std::vector<char> data(kExchangeBytes, 0x5A);
    for (auto _ : state) {
        std::uint64_t size = data.size();
        WriteAll(partner.To(), &size, sizeof(size));
        WriteAll(partner.To(), data.data(), data.size());
        ReadAll(partner.From(), &size, sizeof(size));
        ReadAll(partner.From(), data.data(), size);
    }
    state.SetBytesProcessed(state.iterations() * 2 * kExchangeBytes);
}
BENCHMARK(BM_PipePairExchange64K)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--pipe-echo") == 0) return PipeEcho();
    if (argc == 3 && std::strcmp(argv[1], "--queue-serve") == 0) return QueueServe(argv[2]);
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
