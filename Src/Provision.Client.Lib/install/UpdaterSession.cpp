#include "Provision.Client.Lib/install/UpdaterSession.h"

#include <cmath>
#include <cstdint>

#include "core/logging/logsite.h"
#include "core/process/ProcessServices.h"

namespace ProvisionClientLib {

UpdaterSession::UpdaterSession(Clock_t clock) : m_clock(std::move(clock)) {
    if (!m_clock) {
        m_clock = [] {
            return ywCore::ProcessServices::instance()->GetProcessStopwatch().GetElapsedSeconds();
        };
    }
}

UpdaterSession::Result_t UpdaterSession::IsAgentUpdaterAllowed(
    const boost::posix_time::time_duration& delay) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const double now = m_clock();
    if (m_lastStart_s < 0) {
        YW_LOG_INFO << "returns [" << 1 << "], Agent Updater was not tracked";
        m_lastStart_s = now;
        return {true, boost::posix_time::time_duration(0, 0, 0)};
    }
    const double elapsed = now - m_lastStart_s;
    const double delay_s = static_cast<double>(delay.total_microseconds()) / 1000000;
    const bool allowed = std::fabs(elapsed) > delay_s;
    YW_LOG_INFO << "returns [" << (allowed ? 1 : 0) << "], Agent Updater elapsed [" << elapsed
                << "] sec(s), delay [" << delay_s << "] sec(s)";
    if (allowed) m_lastStart_s = now;
    return {allowed, boost::posix_time::microseconds(static_cast<std::int64_t>(elapsed * 1000000))};
}

}  // namespace ProvisionClientLib
