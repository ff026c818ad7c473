// The boot moment: UTC now minus the monotonic clock's reading.
#include "core/host/BootTime.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <chrono>
#include <cstdlib>

namespace {

namespace pt = boost::posix_time;

TEST(BootTime, IsNowLessTheMonotonicReadingAndStaysPut) {
    const pt::ptime first = ywCore::GetBootTime();
    const auto monotonic = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    const pt::ptime now = pt::microsec_clock::universal_time();
    const pt::ptime second = ywCore::GetBootTime();

    ASSERT_FALSE(first.is_special());
    // Both readings advance together, so the moment only moves by the
    // rounding to whole milliseconds and the time between the readings.
    EXPECT_LT(std::abs((second - first).total_milliseconds()), 50);
    const pt::time_duration back = now - first;
    EXPECT_LT(std::abs(back.total_milliseconds() - monotonic.count()), 50);
    EXPECT_LT(first, now);
}

}  // namespace
