#include "core/threading/AttemptTimer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/logging/logsite.h"

namespace ywCore {
namespace {

// Seconds to whole milliseconds, the fraction dropped; a negative or NaN
// delay waits 0, a huge one saturates (and stays finite unless it is exactly
// INFINITE).
DWORD ToMilliseconds(double seconds) {
    const double ms = seconds * 1000.0;
    if (!(ms > 0)) return 0;
    if (ms >= 18446744073709551615.0) return std::numeric_limits<DWORD>::max();
    return static_cast<DWORD>(ms);
}

}  // namespace

AttemptTimer::AttemptTimer(event_handle_t event, Settings_t settings)
    : m_settings(settings), m_event(std::move(event)) {}

double AttemptTimer::start() {
    m_attempt = 1;
    m_delay = m_settings.firstRetryTime;
    return m_delay;
}

int AttemptTimer::wait() {
    if (m_attempt == 0) start();
    const DWORD milliseconds = ToMilliseconds(m_delay);
    const DWORD result = m_event ? WaitForSingleEvent(m_event, milliseconds) : WAIT_FAILED;
    int rv;
    if (result != WAIT_TIMEOUT) {
        YW_LOG_WARN << "iteration [" << m_attempt << "], WaitForSingleObject returned ["
                    << static_cast<std::int64_t>(result) << "]";
        rv = result == 0 ? 0 : 1;
    } else {
        rv = m_delay == m_settings.maxTimeout ? 3 : 2;
    }
    ++m_attempt;
    m_delay = std::min(m_settings.maxTimeout, m_delay * m_settings.multiplier);
    return rv;
}

double AttemptTimer::step() {
    if (m_attempt == 0) start();
    const double delay = m_delay;
    ++m_attempt;
    m_delay = std::min(m_settings.maxTimeout, m_delay * m_settings.multiplier);
    return delay;
}

}  // namespace ywCore
