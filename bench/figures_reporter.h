#pragma once
// The console reporter of the benchmarks that compare themselves with a
// baseline: it prints the usual table, keeps the counters of each
// benchmark's single run (or of the median of its repetitions) per thread
// count, and prints the benchmark's own summary lines after the table.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

class FiguresReporter : public benchmark::ConsoleReporter {
public:
    using Summary_t = std::function<void(const FiguresReporter&)>;

    // Colours only on a terminal, so that the summary lines of a redirected
    // run start at the beginning of their lines.
    explicit FiguresReporter(Summary_t summary)
        : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular),
          m_summary(std::move(summary)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            const bool single = run.run_type == Run::RT_Iteration;
            if (!single && run.aggregate_name != "median") continue;
            auto& figures = m_figures[{run.run_name.function_name, run.threads}];
            for (const auto& counter : run.counters) figures[counter.first] = counter.second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        if (m_summary) m_summary(*this);
    }

    // The counter of the benchmark's run with that many threads; 0 when
    // there is none.
    double Figure(const std::string& benchmark, const std::string& counter, int threads = 1) const {
        const auto run = m_figures.find({benchmark, threads});
        if (run == m_figures.end()) return 0;
        const auto it = run->second.find(counter);
        return it == run->second.end() ? 0 : it->second;
    }

private:
    Summary_t m_summary;
    std::map<std::pair<std::string, int>, std::map<std::string, double>> m_figures;
};

// Runs the benchmarks the command line selects with this reporter, then the
// summary; the exit code of main.
inline int RunWithFigures(int& argc, char** argv, FiguresReporter::Summary_t summary) {
    benchmark::Initialize(&argc, argv);
    FiguresReporter reporter(std::move(summary));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

// User and system CPU time of the whole process so far, in seconds.
inline double ProcessCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Sets the counters "p50_us" and "p99_us" from the latencies (in µs) of one
// benchmark run, and its item count from the iterations.
inline void RecordLatencyPercentiles(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) {
        return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.SetItemsProcessed(state.iterations());
}
