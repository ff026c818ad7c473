// Round trips between two processes over an endpoint's socket, next to the
// same traffic over a plain pipe pair: ping (a request of 8 bytes and a
// short reply) and an exchange of 64 KiB each way. The second process is
// this program started again with a serving role; both find the socket
// under the application-data folder that this run sets for itself.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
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
// Its standard input and output are a pipe each, or, with overSocket, both
// one end of a connected stream socket pair.
class Partner {
public:
    explicit Partner(const std::vector<std::string>& args, bool overSocket = false) {
        int in[2], out[2];
        if (overSocket) {
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
                throw std::runtime_error("socketpair failed");
            }
            in[0] = pair[1];
            out[1] = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 0);
            in[1] = pair[0];
            out[0] = ::fcntl(pair[0], F_DUPFD_CLOEXEC, 0);
        } else if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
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

// Set once standard input ends, by a thread that waits for it, so that the
// stop predicate the server loop asks before every request costs no call
// into the kernel (an agent's predicate asks an in-process event).
std::atomic<bool> g_inputEnded{false};

void WatchInput() {
    std::thread([] {
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        g_inputEnded = true;
    }).detach();
}

int SocketServe(const std::string& endpoint) {
    zvIPC::MqServerRegistration server(endpoint, "", 10, 524288);
    server.pingHandler = [](const zvIPC::MqPing::Input&) {
        return zvIPC::MqPing::Results{"1.0.0.0"};
    };
    server.exchangeHandler = [](const zvIPC::MqExchange::Input& input) {
        return zvIPC::MqExchange::Results{input.command, input.data};
    };
    WatchInput();
    WriteAll(1, "r", 1);
    server.Serve(zvIPC::MqTimeouts(boost::posix_time::milliseconds(100),
                                   boost::posix_time::seconds(300),
                                   [] { return g_inputEnded.load(); }));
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

void BM_SocketPing(benchmark::State& state) {
    const std::string endpoint = Endpoint();
    Partner partner({"--socket-serve", endpoint});
    char ready;
    ReadAll(partner.From(), &ready, 1);
    zvIPC::MqClientBase client(endpoint, "", 10, 524288);
    zvIPC::MqClientProxy<zvIPC::MqPing> ping(client);
    for (auto _ : state) benchmark::DoNotOptimize(ping.Execute({}, Timeouts()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SocketPing)->UseRealTime();

void BM_PipePairPing(benchmark::State& state) {
    Partner partner({"--pipe-echo"}, state.range(0) == 1);
    std::uint64_t size = 0;
    for (auto _ : state) {
        WriteAll(partner.To(), &size, sizeof(size));
        ReadAll(partner.From(), &size, sizeof(size));
    }
    state.SetItemsProcessed(state.iterations());
}
// Argument 0: a pipe pair; 1: a bare socket pair, the same carrier as the
// endpoint's socket without the library.
BENCHMARK(BM_PipePairPing)->Arg(0)->Arg(1)->UseRealTime();

void BM_SocketExchange64K(benchmark::State& state) {
    const std::string endpoint = Endpoint();
    Partner partner({"--socket-serve", endpoint});
    char ready;
    ReadAll(partner.From(), &ready, 1);
    zvIPC::MqClientBase client(endpoint, "", 10, 524288);
    zvIPC::MqClientProxy<zvIPC::MqExchange> exchange(client);
    const zvIPC::MqExchange::Input input{"bench", "cmd",
                                         std::vector<std::uint8_t>(kExchangeBytes, 0x5A)};
    for (auto _ : state) benchmark::DoNotOptimize(exchange.Execute(input, Timeouts()));
    state.SetBytesProcessed(state.iterations() * 2 * kExchangeBytes);
}
BENCHMARK(BM_SocketExchange64K)->UseRealTime();

void BM_PipePairExchange64K(benchmark::State& state) {
    Partner partner({"--pipe-echo"}, state.range(0) == 1);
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
BENCHMARK(BM_PipePairExchange64K)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--pipe-echo") == 0) return PipeEcho();
    if (argc == 3 && std::strcmp(argv[1], "--socket-serve") == 0) return SocketServe(argv[2]);
    ::signal(SIGPIPE, SIG_IGN);
    // A folder of this run, inherited by the serving process.
    char appData[] = "/tmp/zv-bench-ipc-XXXXXX";
    if (::mkdtemp(appData) == nullptr) return 1;
    ::setenv("zviagent_appdata", appData, 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Each server end has removed its socket.
    ::rmdir((std::string(appData) + "/ipc").c_str());
    ::rmdir(appData);
    return 0;
}
