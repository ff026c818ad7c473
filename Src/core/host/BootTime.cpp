#include "core/host/BootTime.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <chrono>

namespace ywCore {

boost::posix_time::ptime GetBootTime() {
    const auto sinceStart = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return boost::posix_time::microsec_clock::universal_time() -
           boost::posix_time::milliseconds(sinceStart.count());
}

}  // namespace ywCore
