// Cost of a log site that is filtered out, and the rate of lines written to a
// log file, next to a baseline that writes the same bytes with fwrite.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/logging/logger.h"
#include "core/logging/logsite.h"

namespace {

namespace fs = boost::filesystem;

// A fresh folder for the files of one benchmark; removed afterwards.
class BenchFolder {
public:
    BenchFolder() {
        std::string pattern = (fs::temp_directory_path() / "bench-logger-XXXXXX").string();
        if (::mkdtemp(&pattern[0]) == nullptr) std::abort();
        m_path = pattern;
    }
    ~BenchFolder() {
        boost::system::error_code ec;
        fs::remove_all(m_path, ec);
    }
    std::string str(const std::string& name) const { return (m_path / name).string(); }

private:
    fs::path m_path;
};

// The file limits keep at most two files of 64 MB on disk.
void StartFileLogger(const BenchFolder& folder) {
    ywCore::logger::destroy();
    ywCore::logger::instance()->initialize(ywCore::logger::option_file, ywCore::logger::info, 64, 2,
                                           folder.str("bench").c_str());
}

// A log site whose level is filtered out: the level test only.
void BM_DisabledLogSite(benchmark::State& state) {
    BenchFolder folder;
    StartFileLogger(folder);
    std::int64_t value = 0;
    for (auto _ : state) {
        YW_LOG_VERBOSE << "value [" << value << "]";
        benchmark::DoNotOptimize(++value);
    }
    ywCore::logger::destroy();
}
BENCHMARK(BM_DisabledLogSite);

// The text part of every line; the whole line is the logger's prefix, this
// text and CR LF (about 120 bytes).
const char kText[] =
    "void Component::Run() - processed message [1234567] for device [00000000-0000-0000]";

// Lines through the logger's write path: prefix, lock, buffered file.
void BM_LoggerLinesToFile(benchmark::State& state) {
    BenchFolder folder;
    StartFileLogger(folder);
    auto* log = ywCore::logger::instance();
    for (auto _ : state) log->log_message(ywCore::logger::info, kText, false);
    log->flush();
    state.SetItemsProcessed(state.iterations());
    ywCore::logger::destroy();
}
BENCHMARK(BM_LoggerLinesToFile);

// The same lines from a log site: stream formatting included.
void BM_LogSiteLinesToFile(benchmark::State& state) {
    BenchFolder folder;
    StartFileLogger(folder);
    std::int64_t value = 1234567;
    for (auto _ : state) {
        YW_LOG_INFO << "processed message [" << value << "] for device [00000000-0000-0000]";
    }
    ywCore::logger::instance()->flush();
    state.SetItemsProcessed(state.iterations());
    ywCore::logger::destroy();
}
BENCHMARK(BM_LogSiteLinesToFile);

// Baseline: the pre-formatted bytes of such a line written with fwrite into
// a buffer of the same size as the logger's.
void BM_FwriteBaseline(benchmark::State& state) {
    BenchFolder folder;
    const std::string line =
        std::string("26/12/16 21:20:33.428 PID: 3627 TID: 2581862272 [INFO] ") + kText + "\r\n";
    std::FILE* file = std::fopen(folder.str("baseline.txt").c_str(), "we");
    if (file == nullptr) {
        state.SkipWithError("cannot open baseline file");
        return;
    }
    // glibc takes the size only together with a buffer.
    std::vector<char> buffer(64 * 1024);
    std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
    std::size_t written = 0;
    for (auto _ : state) {
        std::fwrite(line.data(), 1, line.size(), file);
        written += line.size();
        // Same file limit as the logger: start over at 64 MB.
        if (written > 64u * 1024 * 1024) {
            std::fflush(file);
            std::rewind(file);
            written = 0;
        }
    }
    std::fclose(file);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FwriteBaseline);

// Prints the usual table, then the rates of the logger next to the baseline.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // A single run, or the median of repetitions.
            const bool single = run.run_type == Run::RT_Iteration;
            if (!single && run.aggregate_name != "median") continue;
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) m_rates[run.run_name.function_name] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto baseline = m_rates.find("BM_FwriteBaseline");
        if (baseline == m_rates.end() || baseline->second <= 0) return;
        for (const char* name : {"BM_LoggerLinesToFile", "BM_LogSiteLinesToFile"}) {
            const auto it = m_rates.find(name);
            if (it == m_rates.end()) continue;
            std::printf("%s: %.0f lines/s, fwrite baseline %.0f lines/s, ratio %.2f\n", name,
                        it->second, baseline->second, it->second / baseline->second);
        }
    }

private:
    std::map<std::string, double> m_rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
