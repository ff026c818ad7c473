// The supervision of real plug-in processes (the probe plug-in of the agent
// tests), each figure beside a bare baseline measured in the same run:
// - start: from GetWorkerProcessProxy on a stopped plug-in to its
//   registration (p50/p99), beside a bare fork and exec of the same probe up
//   to its first exchange answered by a bare local IPC server;
// - idle: CPU time and resident memory of the agent state with two idle
//   probes over a window (60 s, or ZV_BENCH_IDLE_SECONDS), beside the same
//   agent state without plug-ins over the same window; the manager thread's
//   wake-ups per minute; the probes' own CPU time.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Agent.Service.Lib/base/CertificateAdapters.h"
#include "Agent.Service.Lib/ipc/LocalIpcServer.h"
#include "Agent.Service.Lib/plugins/WorkerProcessController.h"
#include "Agent.Service.Lib/plugins/WorkerProcessManager.h"
#include "Agent.Service.Lib/service/AgentRpcService.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "AsyncRpcCommon/xml/MapXml.h"
#include "core/host/directories.h"
#include "core/logging/logger.h"
#include "core/settings/XmlParameters.h"
#include "figures_reporter.h"
#include "netsys/ProcessCreation.h"

namespace {

namespace fs = boost::filesystem;

constexpr int kStarts = 50;

// A controller that counts the manager thread's calls: one per wake-up.
class CountingController : public WorkerProcessController {
public:
    using WorkerProcessController::WorkerProcessController;
    void OnWakeup(DWORD waitResult, counter_t counter) override {
        ++wakeups;
        WorkerProcessController::OnWakeup(waitResult, counter);
    }
    static std::atomic<long> wakeups;
};
std::atomic<long> CountingController::wakeups{0};

double ProcessCpuOf(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
        if (i == 15) break;
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double ResidentMiB() {
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The agent state started over a plug-ins folder holding two probe
// plug-ins that never idle out, with the IPC server the plug-ins reach.
class Agent {
public:
    Agent() {
        char pattern[] = "/tmp/zv-bench-plugins-XXXXXX";
        m_folder = ::mkdtemp(pattern);
        ywCore::logger::instance()->initialize(0, 0, 0, 0, "zv_bench");
        InstallCertificateServices();
        ::setenv("zviagent_appdata", zv::directories::GetAppDataDirectory().c_str(), 1);
        ::setenv("ZV_PROBE_DIR", m_folder.c_str(), 1);
        for (const char* id : {"ProbeA", "ProbeB"}) {
            const fs::path exe = fs::path(m_folder) / "bin" / id;
            fs::create_directories(exe.parent_path());
            fs::copy_file(ZV_PLUGIN_PROBE, exe, fs::copy_options::overwrite_existing);
            ::chmod(exe.c_str(), 0755);
            std::ofstream(m_folder + "/" + id + ".Agent.plugin")
                << "{\"id\":\"" << id << "\",\"processType\":\"exe\",\"fileName\":\""
                << exe.string() << "\",\"fipsPaths\":\"false\",\"idleShutdownTimeout\":\"none\"}";
            ::chmod((m_folder + "/" + id + ".Agent.plugin").c_str(), 0644);
        }
        ywAsyncRpcCommon::CMapXml document("configuration");
        document.GetTree() = ywCore::xml::Parse(
            "<configuration><executer><FipsMode>false</FipsMode></executer><locations>"
            "<pluginsDir>" +
            m_folder + "</pluginsDir></locations></configuration>");
        TaskExecuter& te = *TaskExecuter::instance();
        te.GetWorkerProcessManager().SetControllerFactory(
            [](IWorkerProcessManager& manager, const PluginManifest_t& manifest) {
                return std::make_shared<CountingController>(manager, manifest);
            });
        te.ProcessConfigXml(document);
        te.Start();
        m_server = std::make_shared<LocalIpcServer>("ipc_mq_v1");
        m_server->Start(false);
        AgentRpcService::instance()->Impl().SetRpcServer(m_server);
        te.GetWorkerProcessManager().Start();
    }
    ~Agent() {
        Manager().Stop(10000);
        AgentRpcService::instance()->Impl().SetRpcServer(nullptr);
        m_server->Stop();
        TaskExecuter::instance()->Stop(5000);
        TaskExecuter::destroy();
        fs::remove_all(m_folder);
    }
    WorkerProcessManager& Manager() { return TaskExecuter::instance()->GetWorkerProcessManager(); }
    const std::string& Folder() const { return m_folder; }

private:
    std::string m_folder;
    std::shared_ptr<LocalIpcServer> m_server;
};

std::unique_ptr<Agent> g_agent;

Agent& TheAgent() {
    if (!g_agent) g_agent = std::make_unique<Agent>();
    return *g_agent;
}

// Stops the plug-in and withdraws its start, as the idle check does.
void StopPlugin(const WorkerProcessController_ptr_t& controller) {
    double since = 0;
    std::uint64_t count = 0;
    controller->WorkerProcessTimeoutCheck(controller->GetDeviceID(), -1, since, count);
    controller->ShutdownWorkerProcess(5000);
}

void BM_StartThroughController(benchmark::State& state) {
    Agent& agent = TheAgent();
    const auto controller = agent.Manager().GetWpcByName("ProbeA");
    std::vector<double> micros;
    for (auto _ : state) {
        state.PauseTiming();
        StopPlugin(controller);
        state.ResumeTiming();
        const auto begin = std::chrono::steady_clock::now();
        agent.Manager().GetWorkerProcessProxy("ProbeA", false);
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin)
                .count());
    }
    StopPlugin(controller);
    RecordLatencyPercentiles(state, micros);
}
BENCHMARK(BM_StartThroughController)->Iterations(kStarts)->UseRealTime();

// The bare road: a local IPC server whose exchange callback notes the first
// exchange of the expected device; the probe started by the process library
// alone, then killed.
void BM_BareStartToFirstExchange(benchmark::State& state) {
    Agent& agent = TheAgent();
    std::mutex lock;
    std::condition_variable seen;
    std::string expected;
    bool arrived = false;
    IpcServerWork::Services_t services;
    services.processSyncCall = [&](ywAsyncRpcCommon::ServerManifestExchangeData_t& data) {
        std::lock_guard<std::mutex> guard(lock);
        if (data.GetDeviceId() == expected) {
            arrived = true;
            seen.notify_all();
        }
    };
    services.agentVersion = [] { return utf_string("1.0.0.0"); };
    LocalIpcServer bare("ipc_mq_v1", services);
    bare.Start(false);
    const std::string exe = agent.Folder() + "/bin/ProbeB";
    std::vector<double> micros;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string device =
            "00000000-0000-4000-8000-" + std::to_string(100000000000 + ++round) + ".YWWP";
        bare.AddEndpoint("ipc_mq_v1", device);
        {
            std::lock_guard<std::mutex> guard(lock);
            expected = device;
            arrived = false;
        }
        state.ResumeTiming();
        const auto begin = std::chrono::steady_clock::now();
        const auto info = ywnetsys::Create_Process(
            exe, std::vector<std::string>{"ep=bench", "id=" + device, "ipc=ipc_mq_v1"},
            (agent.Folder() + "/bin").c_str(), nullptr, false);
        {
            std::unique_lock<std::mutex> guard(lock);
            if (!seen.wait_for(guard, std::chrono::seconds(10), [&] { return arrived; })) {
                state.SkipWithError("the probe never reached its endpoint");
            }
        }
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin)
                .count());
        state.PauseTiming();
        info->KillWaitTotal(0);
        info->WaitForExit(5000);
        bare.RemoveEndpoint("ipc_mq_v1", device);
        state.ResumeTiming();
    }
    bare.Stop();
    RecordLatencyPercentiles(state, micros);
}
BENCHMARK(BM_BareStartToFirstExchange)->Iterations(kStarts)->UseRealTime();

double IdleWindowSeconds() {
    const char* text = ::getenv("ZV_BENCH_IDLE_SECONDS");
    return text ? std::stod(text) : 60.0;
}

// One window of the agent state without plug-ins, then one with two idle
// probes: CPU seconds per minute of the agent process, its resident memory,
// the manager's wake-ups per minute and the probes' CPU seconds per minute.
void BM_IdleAgent(benchmark::State& state) {
    Agent& agent = TheAgent();
    const double window = IdleWindowSeconds();
    const auto sleep = std::chrono::duration<double>(window);
    for (auto _ : state) {
        double cpu = ProcessCpuSeconds();
        std::this_thread::sleep_for(sleep);
        state.counters["bare_cpu_s_per_min"] = (ProcessCpuSeconds() - cpu) * 60.0 / window;
        state.counters["bare_rss_mib"] = ResidentMiB();

        WorkerProcessProxy_t a = agent.Manager().GetWorkerProcessProxy("ProbeA", false);
        WorkerProcessProxy_t b = agent.Manager().GetWorkerProcessProxy("ProbeB", false);
        const long pa = agent.Manager().GetWpcByName("ProbeA")->GetProcessId();
        const long pb = agent.Manager().GetWpcByName("ProbeB")->GetProcessId();
        if (pa == 0 || pb == 0) state.SkipWithError("the probes did not start");
        a = WorkerProcessProxy_t();
        b = WorkerProcessProxy_t();
        const double probes = ProcessCpuOf(pa) + ProcessCpuOf(pb);
        const long wakeups = CountingController::wakeups.load();
        cpu = ProcessCpuSeconds();
        std::this_thread::sleep_for(sleep);
        state.counters["cpu_s_per_min"] = (ProcessCpuSeconds() - cpu) * 60.0 / window;
        state.counters["rss_mib"] = ResidentMiB();
        // Two controllers are called once per wake-up each.
        state.counters["wakeups_per_min"] =
            (CountingController::wakeups.load() - wakeups) / 2.0 * 60.0 / window;
        state.counters["probes_cpu_s_per_min"] =
            (ProcessCpuOf(pa) + ProcessCpuOf(pb) - probes) * 60.0 / window;
    }
}
BENCHMARK(BM_IdleAgent)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    // As the agent's main does, before any thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    for (const int sig : {SIGCHLD, SIGTERM, SIGINT, SIGPIPE}) sigaddset(&signals, sig);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    benchmark::Initialize(&argc, argv);
    FiguresReporter reporter([](const FiguresReporter& r) {
        const double started = r.Figure("BM_StartThroughController", "p50_us");
        const double bare = r.Figure("BM_BareStartToFirstExchange", "p50_us");
        std::printf(
            "start to registration p50 %.0f us, p99 %.0f us; bare start to first "
            "exchange p50 %.0f us, p99 %.0f us; ratio p50 %.2f\n",
            started, r.Figure("BM_StartThroughController", "p99_us"), bare,
            r.Figure("BM_BareStartToFirstExchange", "p99_us"), bare > 0 ? started / bare : 0.0);
        const double idle = r.Figure("BM_IdleAgent", "cpu_s_per_min");
        const double base = r.Figure("BM_IdleAgent", "bare_cpu_s_per_min");
        std::printf(
            "idle agent with two probes %.3f CPU s/min (RSS %.1f MiB), without plug-ins "
            "%.3f CPU s/min (RSS %.1f MiB), ratio %.2f; manager wake-ups %.1f/min; "
            "probes %.3f CPU s/min\n",
            idle, r.Figure("BM_IdleAgent", "rss_mib"), base,
            r.Figure("BM_IdleAgent", "bare_rss_mib"), base > 0 ? idle / base : 0.0,
            r.Figure("BM_IdleAgent", "wakeups_per_min"),
            r.Figure("BM_IdleAgent", "probes_cpu_s_per_min"));
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The agent state goes before static destruction.
    g_agent.reset();
    return 0;
}
