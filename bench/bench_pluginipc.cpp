// The agent's end of a plug-in endpoint under load, each next to a bare
// server loop over the same socket measured in the same run:
// - exchange calls per second of a plug-in that polls through its endpoint's
//   IpcServerWork and the synchronous server queue processor with nothing
//   queued, beside the channel's bare Serve answering empty replies;
// - 64 KiB messages from the agent to the plug-in per second (the router,
//   the plug-in send work, the plug-in polling without pause), beside Serve
//   answering 64 KiB replies;
// - the wake-ups per second of an idle endpoint (a work waiting for its
//   plug-in), counted as the process's context switches beside the same
//   process without the endpoint.
// Plug-in and agent run in one process, on their own threads.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../Src/Agent.Service.Lib/tests/fake_agent_state.h"
#include "../Src/Agent.Service.Lib/tests/plugin_fake.h"
#include "../Src/Agent.Service.Lib/tests/routing_pair.h"
#include "Agent.Interprocess.Comm/IpcMqClient.h"
#include "Agent.Interprocess.Comm/IpcMqServer.h"
#include "Agent.Service.Lib/ipc/LocalIpcServer.h"
#include "Agent.Service.Lib/routing/MessageRouter.h"
#include "Agent.Service.Lib/routing/PluginAsyncSendWork.h"
#include "core/host/directories.h"
#include "core/logging/logger.h"
#include "figures_reporter.h"

namespace {

using namespace routingtest;
using plugintest::PluginFake;

constexpr const char* kDevice = "4e5f6a7b-8c9d-4e0f-9a1b-2c3d4e5f6a7b.YWWP";
constexpr std::size_t kMessageBytes = 64 * 1024;

// The agent: router over a fake state, the pair's task managers, and the
// local IPC server over the pair's synchronous processor.
struct Agent {
    Agent() {
        state.deviceId = kAgentId;
        state.amsDeviceId = kServerId;
        state.syncTaskManager = &pair.sync;
        state.asyncTaskManager = &pair.async;
        state.router = &router;
        state.onSubmit = [this](const ywCore::threadwork_ptr_t& work) {
            pair.pool.GetThreadpool().submitwork(work);
        };
        state.onCreatePluginSendWork =
            [this](const AgentMessage_t& message, const MessageRoutingInfo_t& route, bool failure,
                   bool ignoreNotConnected, const WorkerProcessProxy_t& proxy) {
                return std::make_shared<PluginAsyncSendWork>(state, message, route, failure,
                                                             ignoreNotConnected, proxy);
            };
        state.plugins.Add("Discovery", {true, kDevice, ""});
        ipc = plugintest::StartIpcServer(pair.syncQP);
        ipc->AddEndpoint("ipc_mq_v1", kDevice);
    }
    ~Agent() {
        ipc.reset();
        pair.Stop();
    }

    agenttest::FakeAgentState state;
    CMessageRouter router{state};
    RoutingPair pair;
    std::unique_ptr<LocalIpcServer> ipc;
};

// The bare loop: Serve on a thread of its own, answering with a reply of
// the given size.
struct BareServer {
    explicit BareServer(std::size_t replyBytes)
        : server("bare." + std::to_string(::getpid()), "", 10, 524288), reply(replyBytes, 0x5A) {
        server.exchangeHandler = [this](const zvIPC::MqExchange::Input&) {
            return zvIPC::MqExchange::Results{std::string(), reply};
        };
        thread = std::thread([this] {
            server.Serve(zvIPC::MqTimeouts(boost::posix_time::seconds(1),
                                           boost::posix_time::seconds(300),
                                           [this] { return stop.load(); }));
        });
    }
    ~BareServer() {
        stop = true;
        thread.join();
    }
    zvIPC::MqServerRegistration server;
    std::vector<std::uint8_t> reply;
    std::atomic<bool> stop{false};
    std::thread thread;
};

const zvIPC::MqTimeouts& ClientTimeouts() {
    static const zvIPC::MqTimeouts timeouts(boost::posix_time::seconds(1),
                                            boost::posix_time::seconds(300), nullptr);
    return timeouts;
}

void BM_PluginPollThroughWork(benchmark::State& state) {
    Agent agent;
    PluginFake plugin(kDevice, kDevice, kAgentId);
    for (auto _ : state) plugin.Poll();
    state.SetItemsProcessed(state.iterations());
}

void BM_BareServeEmptyReply(benchmark::State& state) {
    BareServer bare(0);
    zvIPC::MqClientBase client("bare." + std::to_string(::getpid()), "", 10, 524288);
    zvIPC::MqClientProxy<zvIPC::MqExchange> exchange(client);
    // What a plug-in's idle poll sends: its device ID and a short manifest.
    const zvIPC::MqExchange::Input input{kDevice, std::string(200, 'm'), {}};
    for (auto _ : state) benchmark::DoNotOptimize(exchange.Execute(input, ClientTimeouts()));
    state.SetItemsProcessed(state.iterations());
}

void BM_AgentToPlugin64K(benchmark::State& state) {
    Agent agent;
    PluginFake plugin(kDevice, kDevice, kAgentId);
    plugin.Poll();
    AgentMessage_t message;
    // From the server, for the plug-in "Discovery" on this agent.
    message.SetSourceEndpointId(kServerId);
    message.SetSenderId("ZUR");
    message.SetTargetEndpointId(kAgentId);
    message.SetRecipientId("Discovery");
    message.SetMessageType("Report");
    message.SetMessageData(std::string(kMessageBytes, 'd'));
    std::size_t sent = 0;
    for (auto _ : state) {
        message.SetMessageId(std::to_string(++sent));
        auto work = agent.router.SubmitWork(message, false, false);
        if (!work) {
            state.SkipWithError("the router did not send the message");
            break;
        }
        // Polls without pause until the plug-in has it and its answer has
        // completed the send.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (PeerInbox::Get().Count() < sent ||
               !CMessageRouter::WaitWorkCompletion(work, 0, 0, nullptr)) {
            if (std::chrono::steady_clock::now() > deadline) break;
            plugin.Poll();
        }
        if (PeerInbox::Get().Count() < sent) {
            state.SkipWithError("the plug-in did not get the message");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kMessageBytes);
}

void BM_BareServe64KReply(benchmark::State& state) {
    BareServer bare(kMessageBytes);
    zvIPC::MqClientBase client("bare." + std::to_string(::getpid()), "", 10, 524288);
    zvIPC::MqClientProxy<zvIPC::MqExchange> exchange(client);
    const zvIPC::MqExchange::Input input{kDevice, std::string(200, 'm'), {}};
    for (auto _ : state) benchmark::DoNotOptimize(exchange.Execute(input, ClientTimeouts()));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kMessageBytes);
}

// Voluntary and involuntary context switches of every thread of the
// process.
std::uint64_t ContextSwitches() {
    std::uint64_t total = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.find("ctxt_switches:") != std::string::npos) {
                total += std::stoull(line.substr(line.find(':') + 1));
            }
        }
    }
    ::closedir(tasks);
    return total;
}

double SwitchesPerSecond(double seconds) {
    const std::uint64_t before = ContextSwitches();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return static_cast<double>(ContextSwitches() - before) / seconds;
}

void BM_IdleEndpointWakeups(benchmark::State& state) {
    for (auto _ : state) {
        IpcServerWork::Services_t services;
        services.processSyncCall = [](ywAsyncRpcCommon::ServerManifestExchangeData_t&) {};
        services.agentVersion = [] { return utf_string("1.0.0.0"); };
        LocalIpcServer server("ipc_mq_v1", services);
        server.Start(false);
        // The pool's own threads settle first; then the same span without
        // and with one endpoint whose plug-in never comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double without = SwitchesPerSecond(3.0);
        server.AddEndpoint("ipc_mq_v1", kDevice);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double with = SwitchesPerSecond(5.0);
        state.counters["wakeups_per_s"] = with - without;
    }
}

BENCHMARK(BM_PluginPollThroughWork)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareServeEmptyReply)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_AgentToPlugin64K)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareServe64KReply)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_IdleEndpointWakeups)->UseRealTime()->Iterations(1);

void PrintRatios(const FiguresReporter& figures) {
    const double polls = figures.Figure("BM_PluginPollThroughWork", "items_per_second");
    const double bare = figures.Figure("BM_BareServeEmptyReply", "items_per_second");
    const double messages = figures.Figure("BM_AgentToPlugin64K", "items_per_second");
    const double bare64 = figures.Figure("BM_BareServe64KReply", "items_per_second");
    if (polls > 0 && bare > 0) {
        std::printf(
            "plug-in polls through IpcServerWork and the queue processor: %.0f/s; bare "
            "Serve with empty replies: %.0f/s; ratio %.3f\n",
            polls, bare, polls / bare);
    }
    if (messages > 0 && bare64 > 0) {
        std::printf(
            "64 KiB messages agent to plug-in: %.0f/s; bare Serve with 64 KiB replies: "
            "%.0f/s; ratio %.3f\n",
            messages, bare64, messages / bare64);
    }
    std::printf("idle endpoint: %.2f wake-ups/s\n",
                figures.Figure("BM_IdleEndpointWakeups", "wakeups_per_s"));
}

}  // namespace

int main(int argc, char** argv) {
    char folder[] = "/tmp/zv-bench-pipc-XXXXXX";
    if (::mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
    ::setenv(zv::directories::kAppDataEnvironmentVariable, folder, 1);
    ::mkdir((std::string(folder) + "/tmp").c_str(), 0700);
    ywCore::logger::instance()->set_enabled(false);

    benchmark::Initialize(&argc, argv);
    FiguresReporter reporter(PrintRatios);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    boost::filesystem::remove_all(folder);
    return 0;
}
