#pragma once
// The process clock of sessions, queues and time-outs, and the time stamp
// that records a moment on it together with the wall-clock time.
//
// Expiry and elapsed times always use the process seconds (monotonic); the
// wall-clock part is only for people reading it.
#include <boost/date_time/posix_time/ptime.hpp>

namespace ywAsyncRpcCommon {

// Seconds since the process started, from the process stopwatch.
double ProcessTimeNow();
// ProcessTimeNow minus the moment.
double ProcessTimeElapsed(double moment);

class TimeStamp_t {
public:
    // Unset: no wall-clock time, process seconds 0.
    TimeStamp_t() = default;

    // A time stamp of the present moment.
    static TimeStamp_t Now();

    // Takes both parts at this moment.
    void SetNow();
    bool IsSet() const { return !m_utc.is_not_a_date_time(); }

    // UTC with microsecond resolution; not-a-date-time while unset.
    const boost::posix_time::ptime& GetUtc() const { return m_utc; }
    // The process clock's reading at the moment.
    double GetProcessSeconds() const { return m_processSeconds; }

private:
    boost::posix_time::ptime m_utc;
    double m_processSeconds = 0.0;
};

}  // namespace ywAsyncRpcCommon
