// One "infraPing" from the server to the agent and its answer back, through
// the whole routing path: the server's task "ah_AMS2AgentHandler", the
// agent's task handler base, the router, the agent message work with its
// handler, the send work of the answer, and the server's handler taking the
// answer message. The baseline is a bare "Ping_tm_" task ping of the same
// server to the same agent over the same in-process pair and pump: what the
// task layer costs alone. Round trips run one at a time; each iteration
// records its latency for the percentiles, and each run the CPU time of the
// whole process (all its threads) per round trip.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "../Src/Agent.Service.Lib/tests/fake_agent_state.h"
#include "../Src/Agent.Service.Lib/tests/routing_pair.h"
#include "Agent.Service.Lib/routing/AgentTaskHandlerBase.h"
#include "Agent.Service.Lib/routing/MessageRouter.h"
#include "core/host/directories.h"
#include "core/logging/logger.h"
#include "figures_reporter.h"

namespace {

using namespace routingtest;
using Clock = std::chrono::steady_clock;

// The process's CPU time (every thread) per iteration since `before`.
void RecordCpuPerIteration(benchmark::State& state, double before, std::size_t iterations) {
    if (iterations == 0) return;
    state.counters["cpu_us_per_msg"] = (ProcessCpuSeconds() - before) * 1e6 / iterations;
}

// The agent side over the pair: a real router over a fake agent state that
// runs works on the agent's pool.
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
        state.onRoute = [this](AgentMessage_t& message, bool sendFailureResponse, bool notifyWpc) {
            return router.SubmitWork(message, sendFailureResponse, notifyWpc);
        };
        AgentStateForHandlers() = &state;
        pair.async.AddTaskHandler("ah_AMS2AgentHandler", &MakeAgentHandler<AMS2AgentTaskHandler>);
        pair.StartPump();
    }
    ~Agent() { pair.StopPump(); }

    agenttest::FakeAgentState state;
    CMessageRouter router{state};
    RoutingPair pair;
};

void BM_InfraPingThroughRouting(benchmark::State& state) {
    Agent agent;
    std::vector<double> micros;
    std::size_t answered = 0;
    AgentMessage_t request;
    request.SetSourceEndpointId(kServerId);
    request.SetSenderId("ZUR");
    request.SetTargetEndpointId(kAgentId);
    request.SetRecipientId("AgentService");
    request.SetMessageType("infraPing");
    const double cpuBefore = ProcessCpuSeconds();
    for (auto _ : state) {
        const auto begin = Clock::now();
        request.SetMessageId(std::to_string(answered));
        ServerSend send(&agent.pair.server, kAgentId, "ah_AMS2AgentHandler");
        if (send.DoSend(request.GetTaskPropertiesData(""), false) !=
            std::make_pair(DWORD{0}, DWORD{0})) {
            state.SkipWithError("the agent did not take the task");
            break;
        }
        if (!PeerInbox::Get().WaitCount(++answered)) {
            state.SkipWithError("no answer came back");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    RecordCpuPerIteration(state, cpuBefore, micros.size());
    RecordLatencyPercentiles(state, micros);
}

void BM_TaskPingBaseline(benchmark::State& state) {
    Agent agent;
    std::vector<double> micros;
    const double cpuBefore = ProcessCpuSeconds();
    for (auto _ : state) {
        const auto begin = Clock::now();
        ServerPing ping(&agent.pair.server, kAgentId);
        if (!ping.Run(false)) {
            state.SkipWithError("the ping was not answered");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    RecordCpuPerIteration(state, cpuBefore, micros.size());
    RecordLatencyPercentiles(state, micros);
}

BENCHMARK(BM_InfraPingThroughRouting)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TaskPingBaseline)->UseRealTime()->MinTime(2.0);

// The routed rate and times next to the baseline's.
void PrintRatio(const FiguresReporter& figures) {
    const auto figure = [&](const char* benchmark, const char* counter) {
        return figures.Figure(benchmark, counter);
    };
    const double routed = figure("BM_InfraPingThroughRouting", "items_per_second");
    const double bare = figure("BM_TaskPingBaseline", "items_per_second");
    if (routed <= 0 || bare <= 0) return;
    std::printf(
        "infraPing through routing: %.0f msg/s (p50 %.0f us, p99 %.0f us); Ping_tm_ "
        "baseline: %.0f msg/s (p50 %.0f us, p99 %.0f us); rate ratio %.2f\n",
        routed, figure("BM_InfraPingThroughRouting", "p50_us"),
        figure("BM_InfraPingThroughRouting", "p99_us"), bare,
        figure("BM_TaskPingBaseline", "p50_us"), figure("BM_TaskPingBaseline", "p99_us"),
        routed / bare);
    const double routedCpu = figure("BM_InfraPingThroughRouting", "cpu_us_per_msg");
    const double bareCpu = figure("BM_TaskPingBaseline", "cpu_us_per_msg");
    if (routedCpu > 0 && bareCpu > 0) {
        std::printf(
            "process CPU per message: infraPing through routing %.0f us, Ping_tm_ baseline %.0f "
            "us; ratio %.2f\n",
            routedCpu, bareCpu, routedCpu / bareCpu);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Data objects keep their files under the application-data folder.
    char folder[] = "/tmp/bench-routing-XXXXXX";
    if (::mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
    ::setenv(zv::directories::kAppDataEnvironmentVariable, folder, 1);
    ::mkdir((std::string(folder) + "/tmp").c_str(), 0700);
    // Logging off on both sides, so that the figures are those of the
    // message paths, not of the log.
    ywCore::logger::instance()->set_enabled(false);

    benchmark::Initialize(&argc, argv);
    FiguresReporter reporter(PrintRatio);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    boost::filesystem::remove_all(folder);
    return 0;
}
