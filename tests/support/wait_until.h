#pragma once
// Waiting, with a deadline, for other threads or processes to reach a state.
#include <chrono>
#include <thread>

namespace zvtest {

// Polls the condition every millisecond until it holds or the deadline (on
// the monotonic clock) has passed; true when it held.
template <class Condition>
bool WaitUntil(Condition condition,
               std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace zvtest
