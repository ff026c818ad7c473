// Cost of a log site that is filtered out, and the rate of lines written to a
// log file, next to a baseline that writes the same bytes with fwrite and
// next to a peer logging library (spdlog) writing the same lines through its
// synchronous file sink, from one thread and from four threads on one file.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/logging/logger.h"
#include "core/logging/logsite.h"
#include "figures_reporter.h"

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

// The same write path for a text of the same length that holds a line end
// from outside: the text is copied and its control characters replaced.
const char kTextWithLineEnd[] =
    "void Component::Run() - unknown URL [/\r\n1234567] for device [00000000-0000-0000-00]";

void BM_LoggerLinesWithLineEndToFile(benchmark::State& state) {
    BenchFolder folder;
    StartFileLogger(folder);
    auto* log = ywCore::logger::instance();
    for (auto _ : state) log->log_message(ywCore::logger::info, kTextWithLineEnd, false);
    log->flush();
    state.SetItemsProcessed(state.iterations());
    ywCore::logger::destroy();
}
BENCHMARK(BM_LoggerLinesWithLineEndToFile);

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
// a buffer of the same size as the logger's and flushed after each line, as
// the logger writes each line out at once.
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
        std::fflush(file);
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

// ---------------------------------------------------------------------------
// Our full log site next to a peer library's synchronous file sink, from one
// and from four threads writing to one file. Both write the same bytes:
//   "yy/mm/dd HH:MM:SS.mmm PID: pppp TID: tttt [INFO] " (local time, ids
//   right-aligned in four columns, the thread id being the low 32 bits of
//   pthread_self), the function signature, " - ", the text with the number
//   in decimal, CR LF.
// The two benchmark functions have names of the same length, so that their
// signatures (part of every line) are as long as each other. Our logger
// starts a new file every 64 MB (two kept); the peer's basic sink keeps one.
// Rates are lines per second of wall time, all threads together.

std::unique_ptr<BenchFolder> g_folder;
std::shared_ptr<spdlog::logger> g_peer;
// The peer's stdio buffer; outlives its file.
std::vector<char> g_peer_buffer;

// Process and thread id fields the way our prefix writes them: the process
// id read once (spdlog's own %P asks the kernel on every line), the thread
// id from pthread_self.
void AppendAligned(std::uint64_t value, spdlog::memory_buf_t& dest) {
    const fmt::format_int digits(value);
    for (std::size_t pad = digits.size(); pad < 4; ++pad) dest.push_back(' ');
    dest.append(digits.data(), digits.data() + digits.size());
}

class ProcessIdFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg&, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        AppendAligned(m_pid, dest);
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<ProcessIdFlag>();
    }

private:
    const std::uint64_t m_pid = static_cast<std::uint64_t>(::getpid());
};

class ThreadIdFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg&, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        const pthread_t self = ::pthread_self();
        std::uintptr_t raw = 0;
        std::memcpy(&raw, &self, std::min(sizeof(raw), sizeof(self)));
        AppendAligned(static_cast<std::uint32_t>(raw), dest);
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<ThreadIdFlag>();
    }
};

void StartOurs(const benchmark::State&) {
    g_folder = std::make_unique<BenchFolder>();
    StartFileLogger(*g_folder);
}

void StopOurs(const benchmark::State&) {
    ywCore::logger::instance()->flush();
    ywCore::logger::destroy();
    g_folder.reset();
}

// The peer's basic file sink (a mutex, the line formatted into a memory
// buffer, fwrite into the stdio buffer), flushed after every line: the same
// policy as ours, which writes each line out at once.
// Its stdio buffer gets our log file's size (64 KB; the default is the
// file system's block size), so that both write the file in the same steps.
void StartPeer(const benchmark::State&) {
    g_folder = std::make_unique<BenchFolder>();
    spdlog::file_event_handlers handlers;
    g_peer_buffer.assign(64 * 1024, '\0');
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
        // glibc takes the size only together with a buffer.
        std::setvbuf(file, g_peer_buffer.data(), _IOFBF, g_peer_buffer.size());
    };
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(g_folder->str("peer.log"), true,
                                                                    handlers);
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local,
                                                                 std::string("\r\n"));
    formatter->add_flag<ProcessIdFlag>('P').add_flag<ThreadIdFlag>('t').set_pattern(
        "%C/%m/%d %H:%M:%S.%e PID: %P TID: %t [INFO] %v");
    sink->set_formatter(std::move(formatter));
    g_peer = std::make_shared<spdlog::logger>("bench", std::move(sink));
    g_peer->set_level(spdlog::level::info);
    g_peer->flush_on(spdlog::level::trace);
}

void StopPeer(const benchmark::State&) {
    g_peer->flush();
    g_peer.reset();
    g_peer_buffer = std::vector<char>();
    g_folder.reset();
}

void BM_OurLogOneFile(benchmark::State& state) {
    const std::int64_t value = 1234567;
    for (auto _ : state) {
        YW_LOG_INFO << "processed message [" << value << "] for device [00000000-0000-0000]";
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OurLogOneFile)
    ->Setup(StartOurs)
    ->Teardown(StopOurs)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(4);

void BM_SpdlogOneFile(benchmark::State& state) {
    spdlog::logger& log = *g_peer;
    const std::int64_t value = 1234567;
    for (auto _ : state) {
        log.info("{} - processed message [{}] for device [00000000-0000-0000]", __PRETTY_FUNCTION__,
                 value);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogOneFile)
    ->Setup(StartPeer)
    ->Teardown(StopPeer)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(4);

// The rates of the logger next to the baseline and next to the peer.
void PrintRatios(const FiguresReporter& figures) {
    const double baseline = figures.Figure("BM_FwriteBaseline", "items_per_second");
    if (baseline > 0) {
        for (const char* name :
             {"BM_LoggerLinesToFile", "BM_LoggerLinesWithLineEndToFile", "BM_LogSiteLinesToFile"}) {
            const double rate = figures.Figure(name, "items_per_second");
            if (rate <= 0) continue;
            std::printf("%s: %.0f lines/s, fwrite baseline %.0f lines/s, ratio %.2f\n", name, rate,
                        baseline, rate / baseline);
        }
    }
    for (int threads : {1, 4}) {
        const double ours = figures.Figure("BM_OurLogOneFile", "items_per_second", threads);
        const double peer = figures.Figure("BM_SpdlogOneFile", "items_per_second", threads);
        if (ours <= 0 || peer <= 0) continue;
        std::printf(
            "log site, %d thread(s) on one file: %.0f lines/s, spdlog file sink %.0f "
            "lines/s, ratio %.2f\n",
            threads, ours, peer, ours / peer);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    FiguresReporter reporter(PrintRatios);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
