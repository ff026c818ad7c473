#pragma once
// Stopwatches on the monotonic clock and the countdown that loops with a
// total time-out budget use to compute the time-out of each step.
//
// A stopwatch may be read from any thread while another starts or stops it.
#include <atomic>
#include <cstdint>
#include <memory>

#include "core/base/types.h"

namespace ywCore {

// A time-out computed from a finite one (a remaining time, a half) that
// comes out as exactly INFINITE would turn into a wait without limit; it is
// one millisecond shorter instead. Every other value stays as it is.
constexpr DWORD FiniteWaitMs(DWORD ms) {
    return ms == INFINITE ? INFINITE - 1 : ms;
}

class IStopwatch {
public:
    virtual ~IStopwatch() = default;

    virtual bool IsRunning() const = 0;
    virtual std::uint64_t GetElapsedTicks() const = 0;
    virtual double GetElapsedSeconds() const = 0;
    // Starts a new count from 0 unless the stopwatch runs already.
    virtual void Start() = 0;
    // Freezes the elapsed time; a stopped stopwatch stays as it is.
    virtual void Stop() = 0;
    virtual bool IsHighResolution() const = 0;
    // A new stopwatch with the same readings; the caller owns it.
    virtual IStopwatch* Clone() const = 0;
    virtual double TicksToSeconds(std::uint64_t ticks) const = 0;
    virtual std::uint64_t SecondsToTicks(double seconds) const = 0;
};

namespace detail {

// Monotonic clock reading in nanoseconds.
std::int64_t MonotonicNanoseconds() noexcept;
// seconds * ticks_per_second, truncated; negative and NaN give 0, values
// beyond the 64-bit range the largest value.
std::uint64_t SecondsToTicksSaturated(double seconds, double ticks_per_second) noexcept;

// The readings and the running flag shared by the high- and low-resolution
// stopwatches; Derived names the concrete class that Clone copies.
//
// Owners read a stopwatch from other threads while it is started and
// stopped (a scheduler's clock is read by anyone through GetStopwatch), so
// the whole state is one atomic word: a reader sees it before or after a
// Start or Stop, never half of one. The top bit is the running flag; the
// other bits hold the start reading while the stopwatch runs and the frozen
// elapsed ticks (stop reading minus start reading) while it is stopped.
// Clock readings in ticks since boot stay far below the top bit.
template <class Derived, std::uint64_t TicksPerSecond>
class TickStopwatch : public IStopwatch {
public:
    static constexpr std::uint64_t kTicksPerSecond = TicksPerSecond;

    TickStopwatch(const TickStopwatch& other)
        : IStopwatch(), m_state(other.m_state.load(std::memory_order_acquire)) {}
    TickStopwatch& operator=(const TickStopwatch& other) {
        m_state.store(other.m_state.load(std::memory_order_acquire), std::memory_order_release);
        return *this;
    }

    bool IsRunning() const override {
        return (m_state.load(std::memory_order_acquire) & kRunningBit) != 0;
    }
    std::uint64_t GetElapsedTicks() const override {
        const std::uint64_t state = m_state.load(std::memory_order_acquire);
        if ((state & kRunningBit) != 0) return Now() - (state & ~kRunningBit);
        return state;
    }
    double GetElapsedSeconds() const override { return TicksToSeconds(GetElapsedTicks()); }
    void Start() override {
        std::uint64_t state = m_state.load(std::memory_order_acquire);
        while ((state & kRunningBit) == 0) {
            if (m_state.compare_exchange_weak(state, Now() | kRunningBit,
                                              std::memory_order_acq_rel)) {
                return;
            }
        }
    }
    void Stop() override {
        std::uint64_t state = m_state.load(std::memory_order_acquire);
        while ((state & kRunningBit) != 0) {
            const std::uint64_t elapsed = Now() - (state & ~kRunningBit);
            if (m_state.compare_exchange_weak(state, elapsed, std::memory_order_acq_rel)) return;
        }
    }
    bool IsHighResolution() const override { return TicksPerSecond > 999999; }
    IStopwatch* Clone() const override { return new Derived(static_cast<const Derived&>(*this)); }
    double TicksToSeconds(std::uint64_t ticks) const override {
        return static_cast<double>(ticks) / static_cast<double>(TicksPerSecond);
    }
    std::uint64_t SecondsToTicks(double seconds) const override {
        return SecondsToTicksSaturated(seconds, static_cast<double>(TicksPerSecond));
    }

protected:
    explicit TickStopwatch(bool start) {
        if (start) Start();
    }

private:
    static constexpr std::uint64_t kRunningBit = std::uint64_t{1} << 63;

    static std::uint64_t Now() noexcept {
        return static_cast<std::uint64_t>(MonotonicNanoseconds()) /
               (1000000000ULL / TicksPerSecond);
    }

    // Stopped, 0 elapsed ticks: the state of a stopwatch never started.
    std::atomic<std::uint64_t> m_state{0};
};

}  // namespace detail

// Counts microseconds.
class HighResStopwatch : public detail::TickStopwatch<HighResStopwatch, 1000000> {
public:
    explicit HighResStopwatch(bool start = false) : TickStopwatch(start) {}
};

// Counts milliseconds.
class LowResStopwatch : public detail::TickStopwatch<LowResStopwatch, 1000> {
public:
    explicit LowResStopwatch(bool start = false) : TickStopwatch(start) {}
};

// The stopwatch the rest of the system constructs: forwards to the best
// stopwatch the machine offers (always the high-resolution one).
class BestResStopwatch : public IStopwatch {
public:
    explicit BestResStopwatch(bool start = false);
    BestResStopwatch(const BestResStopwatch& other);
    BestResStopwatch& operator=(const BestResStopwatch& other);
    ~BestResStopwatch() override;

    bool IsRunning() const override;
    std::uint64_t GetElapsedTicks() const override;
    double GetElapsedSeconds() const override;
    void Start() override;
    void Stop() override;
    bool IsHighResolution() const override;
    // A copy of the inner stopwatch.
    IStopwatch* Clone() const override;
    double TicksToSeconds(std::uint64_t ticks) const override;
    std::uint64_t SecondsToTicks(double seconds) const override;

    // Elapsed seconds without virtual dispatch.
    double Elapsed() const { return BestResStopwatch::GetElapsedSeconds(); }

private:
    std::unique_ptr<IStopwatch> m_inner;
};

// A started stopwatch and a total: how much of the total is left, never less
// than a minimum the caller chooses.
class CountdownTimer_t {
public:
    explicit CountdownTimer_t(double total_seconds);
    // 0xFFFFFFFF (and only that value) counts down GetInfiniteSeconds().
    explicit CountdownTimer_t(DWORD total_ms);

    // The total of an unlimited countdown: 3,660 days.
    static constexpr double GetInfiniteSeconds() { return 316224000.0; }

    double GetTotalSeconds() const { return m_total; }
    double GetRemainingSeconds(double minimum_seconds) const;
    // A finite time-out: the unlimited countdown reports about ten years, and
    // a reading that passes INFINITE on its way down reports one millisecond
    // less; only a minimum of INFINITE can give INFINITE.
    DWORD GetRemainingMs(DWORD minimum_ms) const;

    double GetElapsedSeconds() const { return m_stopwatch.Elapsed(); }
    std::uint64_t GetElapsedTicks() const { return m_stopwatch.GetElapsedTicks(); }
    double TicksToSeconds(std::uint64_t ticks) const { return m_stopwatch.TicksToSeconds(ticks); }
    std::uint64_t SecondsToTicks(double seconds) const {
        return m_stopwatch.SecondsToTicks(seconds);
    }

private:
    BestResStopwatch m_stopwatch;
    double m_total;
};

}  // namespace ywCore
