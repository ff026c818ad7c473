#include "core/threading/Stopwatch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/logging/logsite.h"

namespace ywCore {

namespace detail {

std::int64_t MonotonicNanoseconds() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::uint64_t SecondsToTicksSaturated(double seconds, double ticks_per_second) noexcept {
    const double ticks = seconds * ticks_per_second;
    if (!(ticks > 0.0)) return 0;  // also NaN
    // 2^64 is exactly representable; anything at or above it does not fit.
    if (ticks >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ticks);
}

}  // namespace detail

// The availability test of the high-resolution clock always answers yes on
// the platforms the system runs on.
BestResStopwatch::BestResStopwatch(bool start) : m_inner(std::make_unique<HighResStopwatch>()) {
    if (start) m_inner->Start();
}

BestResStopwatch::BestResStopwatch(const BestResStopwatch& other)
    : IStopwatch(), m_inner(other.m_inner->Clone()) {}

BestResStopwatch& BestResStopwatch::operator=(const BestResStopwatch& other) {
    if (this != &other) m_inner.reset(other.m_inner->Clone());
    return *this;
}

BestResStopwatch::~BestResStopwatch() = default;

bool BestResStopwatch::IsRunning() const {
    return m_inner->IsRunning();
}
std::uint64_t BestResStopwatch::GetElapsedTicks() const {
    return m_inner->GetElapsedTicks();
}
double BestResStopwatch::GetElapsedSeconds() const {
    return m_inner->GetElapsedSeconds();
}
void BestResStopwatch::Start() {
    m_inner->Start();
}
void BestResStopwatch::Stop() {
    m_inner->Stop();
}
bool BestResStopwatch::IsHighResolution() const {
    return m_inner->IsHighResolution();
}
IStopwatch* BestResStopwatch::Clone() const {
    return m_inner->Clone();
}
double BestResStopwatch::TicksToSeconds(std::uint64_t ticks) const {
    return m_inner->TicksToSeconds(ticks);
}
std::uint64_t BestResStopwatch::SecondsToTicks(double seconds) const {
    return m_inner->SecondsToTicks(seconds);
}

CountdownTimer_t::CountdownTimer_t(double total_seconds)
    : m_stopwatch(true), m_total(total_seconds) {
    YW_LOG_VERBOSE << "Total_s [" << total_seconds << "], Total [" << m_total << "] second(s).";
}

CountdownTimer_t::CountdownTimer_t(DWORD total_ms)
    : m_stopwatch(true),
      m_total(total_ms == INFINITE ? GetInfiniteSeconds() : static_cast<double>(total_ms) * 0.001) {
    YW_LOG_VERBOSE << "Total_ms [" << total_ms << "], Total [" << m_total << "] second(s).";
}

double CountdownTimer_t::GetRemainingSeconds(double minimum_seconds) const {
    const double elapsed = m_stopwatch.Elapsed();
    const double remaining = elapsed < m_total ? m_total - elapsed : minimum_seconds;
    return std::max(remaining, minimum_seconds);
}

DWORD CountdownTimer_t::GetRemainingMs(DWORD minimum_ms) const {
    const double remaining_ms =
        GetRemainingSeconds(static_cast<double>(minimum_ms) * 0.001) * 1000.0;
    // Truncation of the scaled minimum may come out one below it; the
    // minimum is a floor the callers rely on.
    const DWORD result = FiniteWaitMs(detail::SecondsToTicksSaturated(remaining_ms, 1.0));
    return std::max(result, minimum_ms);
}

}  // namespace ywCore
