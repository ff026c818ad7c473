#pragma once
// Waiting, with a deadline, for other threads or processes to reach a state.
#include <chrono>
#include <thread>

// How many times longer work takes in this build than in a plain one: the
// build sets it for the sanitizer build types, whose programs run several
// times slower.
#ifndef ZV_TEST_TIME_SCALE
#define ZV_TEST_TIME_SCALE 1
#endif

namespace zvtest {

inline constexpr int kTimeScale = ZV_TEST_TIME_SCALE;

// A deadline for work, stretched by the build's time scale. Bounds that
// the product itself sets (a time-out it must keep, a wait it must not
// reach) are not deadlines for work and stay as they are.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> Scaled(std::chrono::duration<Rep, Period> deadline) {
    return deadline * kTimeScale;
}

// Polls the condition every millisecond until it holds or the deadline (on
// the monotonic clock, stretched by the build's time scale) has passed;
// true when it held.
template <class Condition>
bool WaitUntil(Condition condition,
               std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + Scaled(deadline);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace zvtest
