#include "AsyncRpcCommon/message/TimeStamp.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <chrono>

#include "core/process/ProcessServices.h"

namespace ywAsyncRpcCommon {

double ProcessTimeNow() {
    return ywCore::ProcessServices::instance()->GetProcessStopwatch().GetElapsedSeconds();
}

double ProcessTimeElapsed(double moment) {
    return ProcessTimeNow() - moment;
}

TimeStamp_t TimeStamp_t::Now() {
    TimeStamp_t stamp;
    stamp.SetNow();
    return stamp;
}

void TimeStamp_t::SetNow() {
    // The same microseconds microsec_clock reads, without its conversion
    // through broken-down time: sessions and queues stamp several times per
    // exchange.
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    m_utc = epoch + boost::posix_time::microseconds(sinceEpoch.count());
    m_processSeconds = ProcessTimeNow();
}

}  // namespace ywAsyncRpcCommon
