#pragma once
// The agent's rate limit for updater runs: a run may start when none was
// recorded in this process or the last allowed one began more than the
// delay ago.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <functional>
#include <mutex>
#include <utility>

namespace ProvisionClientLib {

class UpdaterSession {
public:
    // Seconds on a monotonic clock.
    using Clock_t = std::function<double()>;
    // (allowed, time elapsed since the last recorded run; 0 when none).
    using Result_t = std::pair<bool, boost::posix_time::time_duration>;

    // Without a clock the process stopwatch is read.
    explicit UpdaterSession(Clock_t clock = Clock_t());

    Result_t IsAgentUpdaterAllowed(const boost::posix_time::time_duration& delay);

private:
    std::recursive_mutex m_mutex;
    // Negative: no run recorded.
    double m_lastStart_s = -1.0;
    Clock_t m_clock;
};

}  // namespace ProvisionClientLib
