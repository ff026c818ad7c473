#include "AsyncRpcCommon/message/TimeStamp.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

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
    m_utc = boost::posix_time::microsec_clock::universal_time();
    m_processSeconds = ProcessTimeNow();
}

}  // namespace ywAsyncRpcCommon
