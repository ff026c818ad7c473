// The dynamic thread pool against a minimal mutex-and-condition-variable
// queue feeding the same number of threads: latency from submission to the
// start of a tiny work, and throughput of tiny works. Also how late the
// command scheduler runs a command due in 10 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/threading/CommandScheduler.h"
#include "core/threading/ThreadpoolDynamic.h"
#include "core/threading/threadwork.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kThreads = 4;
constexpr std::size_t kQueueSize = 2147483647;
constexpr int kBatch = 10000;

// The baseline: one queue, one mutex, one condition variable.
class MinimalQueue {
public:
    explicit MinimalQueue(int threads) {
        for (int i = 0; i < threads; ++i) m_threads.emplace_back([this] { Run(); });
    }
    ~MinimalQueue() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        for (auto& thread : m_threads) thread.join();
    }
    void Submit(std::function<void()> work) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back(std::move(work));
        }
        m_cv.notify_one();
    }

private:
    void Run() {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_cv.wait(lock, [this] { return m_stop || !m_queue.empty(); });
                if (m_queue.empty()) return;
                work = std::move(m_queue.front());
                m_queue.pop_front();
            }
            work();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_queue;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

// The smallest work the pool can run: one call.
class TinyWork : public ywCore::threadwork {
public:
    explicit TinyWork(std::function<void()> fn) : threadwork(""), m_fn(std::move(fn)) {}
    void execute() override { m_fn(); }

private:
    std::function<void()> m_fn;
};

std::int64_t Nanoseconds(Clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// Submit-to-start latency of one work at a time; the benchmark waits for the
// work before submitting the next.
template <class SubmitFn>
void MeasureLatency(benchmark::State& state, SubmitFn submit) {
    std::atomic<std::int64_t> startedAt{0};
    for (auto _ : state) {
        startedAt.store(0);
        const Clock::time_point submitted = Clock::now();
        submit([&startedAt] { startedAt.store(Nanoseconds(Clock::now())); });
        std::int64_t started = 0;
        while ((started = startedAt.load()) == 0) {
        }
        state.SetIterationTime(static_cast<double>(started - Nanoseconds(submitted)) * 1e-9);
    }
}

// Throughput: a batch of tiny works, waited for as a whole.
template <class SubmitFn>
void MeasureThroughput(benchmark::State& state, SubmitFn submit) {
    std::atomic<int> done{0};
    for (auto _ : state) {
        done.store(0);
        for (int i = 0; i < kBatch; ++i) {
            submit([&done] { done.fetch_add(1, std::memory_order_relaxed); });
        }
        while (done.load() != kBatch) {
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Latency_ThreadpoolDynamic(benchmark::State& state) {
    ywCore::ThreadpoolDynamic pool("bench", kThreads, kQueueSize, nullptr);
    pool.start();
    MeasureLatency(state, [&pool](std::function<void()> fn) {
        pool.submitwork(std::make_shared<TinyWork>(std::move(fn)));
    });
    pool.shutdown(10000);
}

void BM_Latency_MinimalQueue(benchmark::State& state) {
    MinimalQueue queue(kThreads);
    MeasureLatency(state, [&queue](std::function<void()> fn) { queue.Submit(std::move(fn)); });
}

void BM_Throughput_ThreadpoolDynamic(benchmark::State& state) {
    ywCore::ThreadpoolDynamic pool("bench", kThreads, kQueueSize, nullptr);
    pool.start();
    MeasureThroughput(state, [&pool](std::function<void()> fn) {
        pool.submitwork(std::make_shared<TinyWork>(std::move(fn)));
    });
    pool.shutdown(10000);
}

void BM_Throughput_MinimalQueue(benchmark::State& state) {
    MinimalQueue queue(kThreads);
    MeasureThroughput(state, [&queue](std::function<void()> fn) { queue.Submit(std::move(fn)); });
}

// How late a command due in 10 ms starts on its pool thread.
void BM_SchedulerLateness10ms(benchmark::State& state) {
    constexpr int kRuns = 200;
    ywCore::CommandSchedulerDyn scheduler("bench", 1, 4, kQueueSize);
    scheduler.Start();
    std::vector<double> lateness;
    lateness.reserve(kRuns);
    for (auto _ : state) {
        lateness.clear();
        for (int run = 0; run < kRuns; ++run) {
            std::atomic<std::int64_t> startedAt{0};
            const Clock::time_point due = Clock::now() + std::chrono::milliseconds(10);
            scheduler.AddAfter(std::make_shared<TinyWork>(
                                   [&startedAt] { startedAt.store(Nanoseconds(Clock::now())); }),
                               0.010);
            std::int64_t started = 0;
            while ((started = startedAt.load()) == 0) std::this_thread::yield();
            lateness.push_back(static_cast<double>(started - Nanoseconds(due)) * 1e-6);
        }
    }
    std::sort(lateness.begin(), lateness.end());
    state.counters["median_ms"] = lateness[lateness.size() / 2];
    state.counters["max_ms"] = lateness.back();
    state.counters["min_ms"] = lateness.front();
    scheduler.Shutdown(10000);
}

BENCHMARK(BM_Latency_ThreadpoolDynamic)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Latency_MinimalQueue)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Throughput_ThreadpoolDynamic)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Throughput_MinimalQueue)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SchedulerLateness10ms)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
