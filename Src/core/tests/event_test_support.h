#pragma once
// Helpers of the event tests: threads that are always released and joined,
// also when a test fails, and the time passed since a start.
#include <chrono>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace event_test {

// Threads of one test. On destruction the release function runs (it sets
// whatever the threads may still wait for), then every thread is joined.
class Threads {
public:
    explicit Threads(std::function<void()> release = {}) : m_release(std::move(release)) {}
    ~Threads() { JoinAll(); }
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;

    template <class F>
    void Start(F&& body) {
        m_threads.emplace_back(std::forward<F>(body));
    }
    void JoinAll() {
        if (m_release) m_release();
        for (auto& t : m_threads) {
            if (t.joinable()) t.join();
        }
    }

private:
    std::function<void()> m_release;
    std::vector<std::thread> m_threads;
};

inline long ElapsedMs(std::chrono::steady_clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - since)
                                 .count());
}

}  // namespace event_test
