#pragma once
// Times as text: the log form ("%y/%m/%d %H:%M:%S.%f" cut to 21 characters,
// so milliseconds) and the ISO form of message times.
#include <boost/date_time/posix_time/ptime.hpp>

#include "core/base/types.h"

namespace ywAsyncRpcCommon {

using time_point_t = boost::posix_time::ptime;

// The time in the log form, e.g. "24/01/02 03:04:05.120".
utf_string TimeToString(const time_point_t& t);
// The UTC time converted to the system's local time zone, in the log form.
utf_string LocalTimeToString(const time_point_t& utc);

// The current UTC time in whole seconds; throws std::runtime_error "could not
// convert calendar time to UTC time" when the clock cannot be read as UTC.
time_point_t UtcNowWholeSeconds();
// "2024-01-02T03:04:05", with "." and six fraction digits only when the
// fraction is not zero; special values as "not-a-date-time", "-infinity",
// "+infinity".
utf_string ToMessageTimeText(const time_point_t& utc);
// The reverse; throws the date library's errors for text of another form.
time_point_t FromMessageTimeText(const utf_string& text);

}  // namespace ywAsyncRpcCommon
