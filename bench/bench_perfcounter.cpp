// The cost of one message-traffic report: through the process-wide holder
// without a sink (the agent with counters off), through it to the
// shared-memory counters of the agent's category, and, as the baseline of
// the same run, a bare fetch_add on an atomic in a shared-memory object.
// The counters of this run get names of their own and are removed at the
// end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Agent.Interprocess.Comm/IpcNames.h"
#include "Agent.Service.Lib/base/PerformanceCounter.h"

namespace {

std::string g_prefix;

// One atomic in a shared-memory object of its own.
class SharedAtomic {
public:
    SharedAtomic() : m_name("/" + g_prefix + "bare") {
        const int fd = ::shm_open(m_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return;
        if (::ftruncate(fd, 4096) == 0) {
            void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p != MAP_FAILED) m_value = new (p) std::atomic<std::uint64_t>(0);
        }
        ::close(fd);
    }
    ~SharedAtomic() {
        if (m_value) ::munmap(m_value, 4096);
        ::shm_unlink(m_name.c_str());
    }
    std::atomic<std::uint64_t>* get() const { return m_value; }

private:
    const std::string m_name;
    std::atomic<std::uint64_t>* m_value = nullptr;
};

void BM_BareSharedFetchAdd(benchmark::State& state) {
    SharedAtomic shared;
    if (!shared.get()) {
        state.SkipWithError("no shared memory");
        return;
    }
    for (auto _ : state) shared.get()->fetch_add(1);
    benchmark::DoNotOptimize(shared.get()->load());
}
BENCHMARK(BM_BareSharedFetchAdd);

void BM_ReportWithoutSink(benchmark::State& state) {
    PerformanceCounter& holder = *PerformanceCounter::instance();
    holder.Set(nullptr);
    for (auto _ : state) holder.OnMessageSent();
}
BENCHMARK(BM_ReportWithoutSink);

void BM_ReportWithSink(benchmark::State& state) {
    PerformanceCounter& holder = *PerformanceCounter::instance();
    const auto sink = ZorvikAgentSupport::CreateCommunicationPerfCounter();
    holder.Set(sink.get());
    for (auto _ : state) holder.OnMessageSent();
    holder.Set(nullptr);
}
BENCHMARK(BM_ReportWithSink);

}  // namespace

int main(int argc, char** argv) {
    g_prefix = "zvbench." + std::to_string(::getpid()) + ".";
    const std::string perfMon = g_prefix + zvIPC::PerfMonName();
    const std::string catalogMutex = g_prefix + zvIPC::PerfMonCatalogMutexName();
    zvIPC::SetPerfMonName(perfMon);
    zvIPC::SetPerfMonCatalogMutexName(catalogMutex);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ::shm_unlink(("/" + perfMon + "." + ZorvikAgentSupport::kAgentCounterCategory).c_str());
    ::shm_unlink(("/" + catalogMutex).c_str());
    return 0;
}
