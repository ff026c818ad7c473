// A whole result's worth of output (16 MiB) from one job program through the
// execution engine (pipes, the polling thread, the output filters, the
// results thread) against, in the same run, the same program's output read
// from a plain pipe by a bare read loop. The program is this one, writing
// the bytes in 64 KiB writes; each figure is the time from the start of the
// child until the whole output has been collected and the child waited for.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/errors/ErrorText.h"
#include "core/logging/logger.h"
#include "figures_reporter.h"
#include "jobengine/Limits.h"
#include "jobengine/exec/JobExecutionEngine.h"
#include "jobengine/records/JobDescription.h"
#include "jobengine_bench_root.h"
#include "netsys/ProcessRegistry.h"

namespace {

constexpr std::size_t kBytes = JobEngine::kMaxJobResultBytes;
const char* const kWriterFlag = "--write-output";

std::string g_self;

double ElapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
        .count();
}

void RecordRate(benchmark::State& state, double ms) {
    state.counters["total_ms"] = ms;
    state.counters["MiB_per_s"] = (kBytes / (1024.0 * 1024.0)) / (ms / 1000.0);
}

// The child's whole work: the bytes on its standard output.
int WriterMain() {
    std::vector<char> block(64 * 1024, 'x');
    std::size_t left = kBytes;
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, block.data(), std::min(left, block.size()));
        if (n <= 0) return 1;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Registered first: once the engine's process registry runs, it reaps every
// child of the process, also this loop's.
void BM_BarePipeRead(benchmark::State& state) {
    for (auto _ : state) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        const auto begin = std::chrono::steady_clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::execl(g_self.c_str(), g_self.c_str(), kWriterFlag, nullptr);
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string collected;
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            collected.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || collected.size() != kBytes) {
            state.SkipWithError("the bare read did not get the whole output");
            return;
        }
        RecordRate(state, ElapsedMs(begin));
    }
}
BENCHMARK(BM_BarePipeRead)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EngineJobOutput(benchmark::State& state) {
    JobEngine::JobExecutionEngine engine;
    std::mutex lock;
    std::condition_variable ended;
    std::size_t collected = 0;
    bool done = false;
    engine.poll_manager()._results_proc_func = [&](const zv::uuid::uuid_t&, int exit_code,
                                                   const std::string& std_out, std::string,
                                                   const JobEngine::JobStreamOverflow&) {
        std::lock_guard<std::mutex> guard(lock);
        collected = exit_code == 0 ? std_out.size() : 0;
        done = true;
        ended.notify_all();
    };
    JobEngine::JobDescription description;
    description.JobType = "Bench.Output";
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> guard(lock);
            done = false;
        }
        const auto begin = std::chrono::steady_clock::now();
        const zv::uuid::uuid_t exec = zv::uuid::Generate();
        engine.SubmitJob(exec, description);
        std::unique_lock<std::mutex> guard(lock);
        if (!ended.wait_for(guard, std::chrono::seconds(60), [&] { return done; }) ||
            collected != kBytes) {
            state.SkipWithError("the engine did not collect the whole output within 60 s");
            return;
        }
        const double ms = ElapsedMs(begin);
        guard.unlock();
        engine.RemoveExecution(exec);
        RecordRate(state, ms);
    }
}
BENCHMARK(BM_EngineJobOutput)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void PrintRatio(const FiguresReporter& figures) {
    const double engine = figures.Figure("BM_EngineJobOutput", "total_ms");
    const double bare = figures.Figure("BM_BarePipeRead", "total_ms");
    if (engine > 0 && bare > 0) {
        std::printf(
            "16 MiB of job output through the execution engine: %.1f ms (%.0f MiB/s); "
            "through a plain pipe: %.1f ms (%.0f MiB/s); ratio %.2f\n",
            engine, figures.Figure("BM_EngineJobOutput", "MiB_per_s"), bare,
            figures.Figure("BM_BarePipeRead", "MiB_per_s"), engine / bare);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == kWriterFlag) return WriterMain();
    jobbench::BlockEngineSignals();
    g_self = jobbench::SelfPath();
    const std::string folder = jobbench::MakeScratchFolder("zv-bench-joboutput");
    ywCore::logger::instance()->set_enabled(false);
    jobbench::DeclareSelfJobType(folder, "Bench.Output", std::string("\"") + kWriterFlag + "\"");
    const int rc = RunWithFigures(argc, argv, PrintRatio);
    ywnetsys::ProcessRegistry::instance()->cleanup(200, 2000);
    boost::filesystem::remove_all(folder);
    return rc;
}
