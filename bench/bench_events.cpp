// Set-to-wake latency across two threads: a signal is bounced back and forth
// (ping-pong), one round trip per iteration. The same hand-off is timed with
// the event classes and with a plain std::condition_variable.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/threading/ResetEvents.h"

namespace {

// The partner answers every ping with a pong until told to stop.
void BM_AutoResetEventPingPong(benchmark::State& state) {
    ywCore::autoresetevent ping, pong;
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        const ywCore::event_handle_t h = ping.GetHandle();
        for (;;) {
            ywCore::WaitForSingleEvent(h, INFINITE);
            if (stop.load(std::memory_order_relaxed)) return;
            pong.set();
        }
    });
    const ywCore::event_handle_t h = pong.GetHandle();
    for (auto _ : state) {
        ping.set();
        ywCore::WaitForSingleEvent(h, INFINITE);
    }
    stop = true;
    ping.set();
    partner.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AutoResetEventPingPong)->UseRealTime();

// As above, but the partner waits like a thread loop: for any of (shutdown,
// wake-up).
void BM_AutoResetEventPingPongMultiWait(benchmark::State& state) {
    ywCore::autoresetevent ping, pong;
    ywCore::manualresetevent shutdown;
    std::thread partner([&] {
        const ywCore::event_handle_t handles[] = {shutdown.GetHandle(), ping.GetHandle()};
        while (ywCore::WaitForMultipleEvents(2, handles, false, INFINITE) == 1) pong.set();
    });
    const ywCore::event_handle_t h = pong.GetHandle();
    for (auto _ : state) {
        ping.set();
        ywCore::WaitForSingleEvent(h, INFINITE);
    }
    shutdown.set();
    partner.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AutoResetEventPingPongMultiWait)->UseRealTime();

// The same hand-off on a mutex, a condition variable and a flag per side.
struct Handoff {
    std::mutex m;
    std::condition_variable cv;
    bool signalled = false;

    void Set() {
        {
            std::lock_guard<std::mutex> lock(m);
            signalled = true;
        }
        cv.notify_one();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [this] { return signalled; });
        signalled = false;
    }
};

void BM_ConditionVariablePingPong(benchmark::State& state) {
    Handoff ping, pong;
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        for (;;) {
            ping.Wait();
            if (stop.load(std::memory_order_relaxed)) return;
            pong.Set();
        }
    });
    for (auto _ : state) {
        ping.Set();
        pong.Wait();
    }
    stop = true;
    ping.Set();
    partner.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConditionVariablePingPong)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
