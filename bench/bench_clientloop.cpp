// Wake-to-send latency of the reconnecting client loop: a small data object
// is queued on the client queue processor while the loop's data-less
// exchange is held by the server (poll time 30 s); the time runs until the
// server queue processor has received the object. The loop's client is the
// scripted one of the loop tests, answered by the server processor's
// ProcessSyncCall. The baseline moves the same bytes by a direct exchange
// on the caller's thread (ClientInput, ProcessSyncCall, ClientOutput), with
// no loop, client or wake-up in between. A last run measures the CPU time
// the process spends while the loop sits in a held poll for 10 s.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../Src/Provision.Client.Lib/tests/clientloop_test_support.h"
#include "core/host/directories.h"
#include "core/logging/logger.h"
#include "core/threading/ThreadpoolDynamic.h"
#include "figures_reporter.h"

namespace {

using namespace looptest;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kPayloadBytes = 1024;

// Signals each session the server processor receives.
class ReceivedSink : public ywAsyncRpcCommon::IQueueProcessorEvent {
public:
    void OnSendComplete(ywAsyncRpcCommon::QueueProcessor&, const utf_string&,
                        const ywAsyncRpcCommon::SessionResult_t&) override {}
    void OnReceiveComplete(ywAsyncRpcCommon::QueueProcessor&, const utf_string&,
                           const ywAsyncRpcCommon::SessionResult_t&) override {
        received.set();
    }
    void OnClientDisconnect(ywAsyncRpcCommon::QueueProcessor&, const utf_string&,
                            const ywAsyncRpcCommon::ClientInfo_t&) override {}
    void OnClientConnect(ywAsyncRpcCommon::QueueProcessor&, const utf_string&,
                         const ywAsyncRpcCommon::ClientInfo_t&) override {}
    void OnWakeup(ywAsyncRpcCommon::QueueProcessor&, DWORD,
                  ywCore::IEasyThread::counter_t) override {}

    ywCore::autoresetevent received;
};

// A client processor and a started server processor, each with a sink.
struct Processors {
    Processors() {
        server.AddEvent(sink);
        server.Start();
    }
    ~Processors() {
        client.Stop(1000);
        server.Stop(5000);
    }
    ywAsyncRpcCommon::ClientQueueProcessorImpl client{"ClientQP"};
    ServerQueueProcessorImpl server{"ServerQP", 1, 4, 1000};
    std::shared_ptr<ReceivedSink> sink = std::make_shared<ReceivedSink>();
};

// The loop over the processors, held in a data-less poll between objects.
struct RunningLoop {
    RunningLoop() {
        pool.start();
        pool.submitwork(ywCore::threadwork_ptr_t(loop));
    }
    ~RunningLoop() {
        loop->RequestStop(false);
        pool.shutdown(5000);
    }
    // Until the loop's client waits on a held exchange.
    bool WaitHeld() {
        const auto end = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < end) {
            const auto client = loop->LastClient();
            if (client && client->waitingHeld.load()) return true;
            std::this_thread::yield();
        }
        return false;
    }

    Processors processors;
    Journal journal;
    ywCore::ThreadpoolDynamic pool{"LoopPool", 1, 2, 16, nullptr};
    std::shared_ptr<TestLoop> loop =
        std::make_shared<TestLoop>(processors.client, processors.server, journal);
};

void BM_WakeToSendThroughLoop(benchmark::State& state) {
    RunningLoop running;
    running.loop->pollMs = 30000;
    std::vector<double> micros;
    for (auto _ : state) {
        state.PauseTiming();
        if (!running.WaitHeld()) {
            state.SkipWithError("the loop never held a data-less exchange");
            break;
        }
        state.ResumeTiming();
        const auto begin = Clock::now();
        running.processors.client.Send(kServerId, Payload(kPayloadBytes, "wake.bin"));
        if (ywCore::WaitForSingleEvent(running.processors.sink->received.GetHandle(), 10000) != 0) {
            state.SkipWithError("the object never reached the server");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    RecordLatencyPercentiles(state, micros);
}

void BM_DirectExchangeBaseline(benchmark::State& state) {
    Processors processors;
    std::vector<double> micros;
    for (auto _ : state) {
        const auto begin = Clock::now();
        processors.client.Send(kServerId, Payload(kPayloadBytes, "wake.bin"));
        ywAsyncRpcCommon::QueueManifest_t request;
        ywAsyncRpcCommon::byte_vector_t bytes;
        ywAsyncRpcCommon::SessionResults_t results;
        processors.client.ProcessClientInput(kServerId, request, bytes, results);
        processors.client.OnSendComplete(kServerId, results);
        ywAsyncRpcCommon::ExchangeBuffer_t reply;
        ywAsyncRpcCommon::ServerExchangeData_t call(kClientId, request.ToXml(), &reply.Get());
        call.GetInputData().Write(0, bytes);
        processors.server.ProcessSyncCall(call, nullptr);
        ywAsyncRpcCommon::ClientExchangeData_t answer;
        answer.SetCommand(reply.Get().command, static_cast<std::size_t>(reply.Get().commandSize));
        answer.SetData(reply.Get().data, static_cast<std::size_t>(reply.Get().dataSize));
        processors.client.ProcessClientOutput(kServerId, answer, results);
        processors.client.OnReceiveComplete(kServerId, results);
        if (ywCore::WaitForSingleEvent(processors.sink->received.GetHandle(), 0) != 0) {
            state.SkipWithError("the object did not reach the server");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    RecordLatencyPercentiles(state, micros);
}

void BM_IdleLoopInHeldPoll(benchmark::State& state) {
    RunningLoop running;
    running.loop->pollMs = 30000;
    for (auto _ : state) {
        if (!running.WaitHeld()) {
            state.SkipWithError("the loop never held a data-less exchange");
            break;
        }
        const double before = ProcessCpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        state.counters["cpu_ms_per_10s"] = (ProcessCpuSeconds() - before) * 1000.0;
        state.counters["polls"] = static_cast<double>(running.journal.Count("poll"));
    }
}

BENCHMARK(BM_WakeToSendThroughLoop)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DirectExchangeBaseline)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_IdleLoopInHeldPoll)->UseRealTime()->Iterations(1);

// Prints the usual table, then the loop's latency next to the baseline's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            const bool single = run.run_type == Run::RT_Iteration;
            if (!single && run.aggregate_name != "median") continue;
            auto& figures = m_figures[run.run_name.function_name];
            for (const char* name : {"p50_us", "p99_us", "cpu_ms_per_10s"}) {
                const auto it = run.counters.find(name);
                if (it != run.counters.end()) figures[name] = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        auto loop = m_figures["BM_WakeToSendThroughLoop"];
        auto bare = m_figures["BM_DirectExchangeBaseline"];
        if (loop["p50_us"] > 0 && bare["p50_us"] > 0) {
            std::printf(
                "wake-to-send through the loop: p50 %.0f us, p99 %.0f us; direct exchange: p50 "
                "%.0f us, p99 %.0f us; p50 ratio %.1f, p99 ratio %.1f\n",
                loop["p50_us"], loop["p99_us"], bare["p50_us"], bare["p99_us"],
                loop["p50_us"] / bare["p50_us"], loop["p99_us"] / bare["p99_us"]);
        }
        auto idle = m_figures["BM_IdleLoopInHeldPoll"];
        std::printf("process CPU while the loop idles in a held poll: %.1f ms in 10 s\n",
                    idle["cpu_ms_per_10s"]);
    }

private:
    std::map<std::string, std::map<std::string, double>> m_figures;
};

}  // namespace

int main(int argc, char** argv) {
    // Data objects keep their files under the application-data folder.
    char folder[] = "/tmp/bench-clientloop-XXXXXX";
    if (::mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
    ::setenv(zv::directories::kAppDataEnvironmentVariable, folder, 1);
    ::mkdir((std::string(folder) + "/tmp").c_str(), 0700);
    // Logging off, so that the figures are those of the exchange paths.
    ywCore::logger::instance()->set_enabled(false);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter(::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                   : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    boost::filesystem::remove_all(folder);
    return 0;
}
