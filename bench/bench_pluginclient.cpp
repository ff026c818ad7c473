// The plug-in's end of the agent channel: "Ping_tm_" task round trips from
// an agent-side task manager through the agent's server end, the plug-in's
// exchange client, its polling loop and its task manager, beside a bare
// proxy ping against the same server end over the same kind of socket; and
// a connected plug-in left idle for a minute (CPU time, requests per
// minute, the wake-ups of the thread that waits on the agent's alive block,
// the latency of a task queued for it). The agent's side runs on threads of
// this process.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Agent.Interprocess.Comm/IpcMqClient.h"
#include "Agent.Interprocess.Comm/IpcMqServer.h"
#include "Agent.Plugin.Client/Communications.h"
#include "Agent.Plugin.Client/TaskExecuter.h"
#include "AsyncRpcCommon/data/DataConversion.h"
#include "AsyncRpcCommon/processors/ExchangeData.h"
#include "AsyncRpcCommon/processors/ServerQueueProcessorImpl.h"
#include "AsyncRpcCommon/service/AliveMutex.h"
#include "AsyncRpcCommon/tasks/SendTaskCallback.h"
#include "AsyncRpcCommon/tasks/TaskHandlers.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "AsyncRpcCommon/tasks/TaskRecords.h"
#include "agent_server_end.h"
#include "core/logging/logger.h"
#include "figures_reporter.h"
#include "ping_task.h"

namespace {

namespace pt = boost::posix_time;
using Clock = std::chrono::steady_clock;

const std::string kPid = std::to_string(::getpid());
const std::string kAgentEndpoint = "YWABENCH" + kPid;
const std::string kClientId = "0b5e55ed-bench-" + kPid + ".YWWP";

// The agent's end of the plug-in's endpoint, with the built-in task
// handlers only.
class AgentSide : public AgentServerEnd<zvtest::AgentSideTaskManager> {
public:
    AgentSide() : AgentServerEnd(kClientId) {}
};

// The plug-in side as a plug-in program starts it, connected to the agent.
class PluginSide {
public:
    explicit PluginSide(AgentSide& agent) {
        m_alive.Create("Global" + kAgentEndpoint, {});
        ZorvikAgentPluginClient::Communications::instance()->Start(kAgentEndpoint, kClientId,
                                                                   "ipc_mq_v1", nullptr, nullptr);
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!agent.queueProcessor.IsClientConnected(kClientId) && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~PluginSide() {
        ZorvikAgentPluginClient::Communications::instance()->Stop();
        ZorvikAgentPluginClient::Communications::ResetForTests();
        ZorvikAgentPluginClientImpl::TaskExecuter::ResetForTests();
    }

private:
    ywAsyncRpcCommon::AliveMutex m_alive;
};

// The times a thread of this process has been switched out, by its own
// waits and by preemption: every wake-up of a sleeping thread follows one.
long ThreadContextSwitches(long tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    long total = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.find("ctxt_switches:") == std::string::npos) continue;
        std::istringstream value(line.substr(line.find(':') + 1));
        long n = 0;
        value >> n;
        total += n;
    }
    return total;
}

// The plug-in program's main thread: waits on the agent's alive block
// until the wait is ended.
class AliveWaiter {
public:
    AliveWaiter()
        : m_thread([this] {
              m_tid = static_cast<long>(::syscall(SYS_gettid));
              ZorvikAgentPluginClient::Communications::instance()->Wait();
          }) {
        while (m_tid.load() == 0) std::this_thread::yield();
    }
    ~AliveWaiter() {
        ZorvikAgentPluginClientImpl::TaskExecuter::instance()->StopWaiting();
        m_thread.join();
    }
    long WakeUps() const { return ThreadContextSwitches(m_tid.load()); }

private:
    std::atomic<long> m_tid{0};
    std::thread m_thread;
};

void BM_PingTaskThroughPluginLoop(benchmark::State& state) {
    AgentSide agent;
    PluginSide plugin(agent);
    std::vector<double> micros;
    for (auto _ : state) {
        const double us = agent.PingTask();
        if (us < 0) {
            state.SkipWithError("ping task failed");
            break;
        }
        micros.push_back(us);
    }
    RecordLatencyPercentiles(state, micros);
}
// Each round trip waits for the plug-in's next cycle, so few are needed.
BENCHMARK(BM_PingTaskThroughPluginLoop)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_BareProxyPing(benchmark::State& state) {
    AgentSide agent;
    zvIPC::MqClientBase client(kClientId, "", 10, 524288);
    zvIPC::MqClientProxy<zvIPC::MqPing> ping(client);
    const zvIPC::MqTimeouts timeouts(pt::seconds(1), pt::seconds(300), nullptr);
    std::vector<double> micros;
    for (auto _ : state) {
        const auto started = Clock::now();
        benchmark::DoNotOptimize(ping.Execute({}, timeouts));
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    }
    RecordLatencyPercentiles(state, micros);
}
BENCHMARK(BM_BareProxyPing)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A connected plug-in left alone for a minute, then a task queued for it
// after each of three further idle spells.
void BM_IdlePluginMinute(benchmark::State& state) {
    for (auto _ : state) {
        AgentSide agent;
        PluginSide plugin(agent);
        AliveWaiter waiter;
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const long pings0 = agent.pings.load();
        const long exchanges0 = agent.exchanges.load();
        const long wakeUps0 = waiter.WakeUps();
        const double cpu0 = ProcessCpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(60));
        state.counters["cpu_s_per_min"] = ProcessCpuSeconds() - cpu0;
        state.counters["alive_wakeups_per_min"] = static_cast<double>(waiter.WakeUps() - wakeUps0);
        state.counters["pings_per_min"] = static_cast<double>(agent.pings.load() - pings0);
        state.counters["exchanges_per_min"] =
            static_cast<double>(agent.exchanges.load() - exchanges0);
        state.counters["pings_total"] = static_cast<double>(agent.pings.load());
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        state.counters["max_rss_kib"] = static_cast<double>(usage.ru_maxrss);
        std::vector<double> latencies;
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::seconds(8));
            latencies.push_back(agent.PingTask() / 1000.0);
        }
        std::sort(latencies.begin(), latencies.end());
        state.counters["idle_task_p50_ms"] = latencies[1];
        state.counters["idle_task_max_ms"] = latencies[2];
    }
}
BENCHMARK(BM_IdlePluginMinute)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    // A short application-data folder of this run, for the socket.
    char pattern[] = "/tmp/zv-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    ::setenv("zviagent_appdata", pattern, 1);
    ywCore::logger::instance()->set_enabled(false);
    benchmark::Initialize(&argc, argv);
    FiguresReporter reporter([](const FiguresReporter& figures) {
        const double loop = figures.Figure("BM_PingTaskThroughPluginLoop", "p50_us");
        const double bare = figures.Figure("BM_BareProxyPing", "p50_us");
        if (loop > 0 && bare > 0) {
            std::printf(
                "ping task through the plug-in loop: p50 %.0f us, p99 %.0f us; bare proxy "
                "ping p50 %.1f us, p99 %.1f us; ratio of p50s %.0f\n",
                loop, figures.Figure("BM_PingTaskThroughPluginLoop", "p99_us"), bare,
                figures.Figure("BM_BareProxyPing", "p99_us"), loop / bare);
        }
        const double cpu = figures.Figure("BM_IdlePluginMinute", "cpu_s_per_min");
        if (cpu > 0) {
            std::printf(
                "idle plug-in: %.3f s CPU per minute (both ends), %.0f pings and %.0f "
                "exchanges per minute, %.0f wake-ups of the alive-block wait per minute, "
                "max RSS %.0f KiB; task queued while idle: p50 %.0f ms, max %.0f ms\n",
                cpu, figures.Figure("BM_IdlePluginMinute", "pings_per_min"),
                figures.Figure("BM_IdlePluginMinute", "exchanges_per_min"),
                figures.Figure("BM_IdlePluginMinute", "alive_wakeups_per_min"),
                figures.Figure("BM_IdlePluginMinute", "max_rss_kib"),
                figures.Figure("BM_IdlePluginMinute", "idle_task_p50_ms"),
                figures.Figure("BM_IdlePluginMinute", "idle_task_max_ms"));
        }
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    boost::system::error_code ec;
    boost::filesystem::remove_all(pattern, ec);
    return 0;
}
