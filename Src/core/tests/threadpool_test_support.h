#pragma once
// Helpers for the tests of thread pools and command schedulers: counters a
// test can wait on with a deadline, works that block until released, and a
// pool that reports its threads' starts and stops.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/threading/ResetEvents.h"
#include "core/threading/ThreadpoolDynamic.h"
#include "core/threading/threadwork.h"

namespace pool_test {

constexpr auto kPatience = std::chrono::seconds(10);
constexpr DWORD kPatienceMs = 10000;

inline bool IsSignalled(const ywCore::event_handle_t& handle) {
    return ywCore::WaitForSingleEvent(handle, 0) == 0;
}

inline bool WaitSignalled(const ywCore::event_handle_t& handle) {
    return ywCore::WaitForSingleEvent(handle, kPatienceMs) == 0;
}

class Counter {
public:
    void Add() {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_count;
        m_cv.notify_all();
    }
    bool WaitFor(std::size_t target) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, kPatience, [&] { return m_count >= target; });
    }
    std::size_t Get() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::size_t m_count = 0;
};

// Works that report their start and then block until the gate opens.
class Gate {
public:
    ywCore::threadwork_ptr_t MakeWork(const std::string& name = "gated") {
        return std::make_shared<ywCore::ThreadWorkFunc_t>(name, [this](ywCore::event_handle_t) {
            started.Add();
            ywCore::WaitForSingleEvent(m_open.GetHandle(), kPatienceMs);
        });
    }
    void Open() { m_open.set(); }

    Counter started;

private:
    ywCore::manualresetevent m_open;
};

// A pool whose threads report entering and leaving their run loop.
class ObservedPool : public ywCore::ThreadpoolDynamic {
public:
    using ThreadpoolDynamic::ThreadpoolDynamic;
    // The hooks use this object's counters: stop before they go away.
    ~ObservedPool() override { shutdown(kPatienceMs); }

    Counter starts;
    Counter stops;

protected:
    void OnPoolThreadStart(threadinfo_t&) override { starts.Add(); }
    void OnPoolThreadStop(threadinfo_t&) override { stops.Add(); }
};

}  // namespace pool_test
