#pragma once
// Paces repeated attempts with an exponential back-off: wait() waits for the
// current delay on an event (the caller's stop signal, which ends a wait at
// once), then grows the delay by the multiplier up to the maximum.
#include <cstdint>

#include "core/base/types.h"
#include "core/threading/ResetEvents.h"

namespace ywCore {

class AttemptTimer {
public:
    struct Settings_t {
        double maxTimeout;      // seconds
        double multiplier;      // applied to the delay after each wait
        double firstRetryTime;  // seconds
    };

    // The handle shares ownership of the event, so the event lives as long as
    // the timer.
    AttemptTimer(event_handle_t event, Settings_t settings);

    // Back to the first delay for the next wait.
    void reset() { m_attempt = 0; }
    // Attempt 1 with firstRetryTime; returns that delay.
    double start();
    // 0 the event was set; 1 the wait failed; 2 the delay passed below
    // maxTimeout; 3 the delay passed at maxTimeout.
    int wait();
    // The delay of the current attempt without waiting; the delay then grows
    // as after a wait. For callers that schedule the attempt themselves.
    double step();

    // 0 before the first wait, then the number of the next wait.
    std::int32_t GetAttempt() const { return m_attempt; }
    // The delay of the next wait, in seconds.
    double GetDelay() const { return m_delay; }

private:
    std::int32_t m_attempt = 0;
    double m_delay = 0;
    Settings_t m_settings;
    event_handle_t m_event;
};

}  // namespace ywCore
