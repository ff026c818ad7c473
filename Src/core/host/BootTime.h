#pragma once
// The moment the machine started, as the agent reports it to its server.
#include <boost/date_time/posix_time/ptime.hpp>

namespace ywCore {

// The current UTC time (microseconds) minus the monotonic clock's reading in
// whole milliseconds. The monotonic clock does not run while the machine is
// suspended, so after a suspend the moment lies later than the real start.
boost::posix_time::ptime GetBootTime();

}  // namespace ywCore
