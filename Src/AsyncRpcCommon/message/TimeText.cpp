#include "AsyncRpcCommon/message/TimeText.h"

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <locale>
#include <sstream>

namespace ywAsyncRpcCommon {

namespace {

constexpr std::size_t kLogTimeLength = 21;

// The log time locale, made once: the facet's format gives microseconds,
// which the cut to 21 characters turns into milliseconds.
const std::locale& LogTimeLocale() {
    static const std::locale locale(std::locale::classic(),
                                    new boost::posix_time::time_facet("%y/%m/%d %H:%M:%S.%f"));
    return locale;
}

}  // namespace

utf_string TimeToString(const time_point_t& t) {
    std::ostringstream out;
    out.imbue(LogTimeLocale());
    out << t;
    return out.str().substr(0, kLogTimeLength);
}

utf_string LocalTimeToString(const time_point_t& utc) {
    if (utc.is_special()) return TimeToString(utc);
    return TimeToString(boost::date_time::c_local_adjustor<time_point_t>::utc_to_local(utc));
}

time_point_t UtcNowWholeSeconds() {
    return boost::posix_time::second_clock::universal_time();
}

utf_string ToMessageTimeText(const time_point_t& utc) {
    return boost::posix_time::to_iso_extended_string(utc);
}

time_point_t FromMessageTimeText(const utf_string& text) {
    return boost::posix_time::from_iso_extended_string(text);
}

}  // namespace ywAsyncRpcCommon
