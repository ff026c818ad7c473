#include "jobengine/records/TimeText.h"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "core/text/DelimitedTime.h"

namespace JobEngine {
namespace {

const boost::gregorian::date& EpochDate() {
    static const boost::gregorian::date epoch(1970, 1, 1);
    return epoch;
}

// Seconds from the epoch to the start of the day.
std::int64_t SecondsOf(const boost::gregorian::date& day) {
    return static_cast<std::int64_t>((day - EpochDate()).days()) * 86400;
}

// A count beyond the 64-bit range fails as std::stol reports it.
[[noreturn]] void ThrowOutOfRange() {
    throw std::out_of_range("stol");
}

std::int64_t CheckedMulAdd(std::int64_t value, std::int64_t factor, std::int64_t addend) {
    std::int64_t product = 0;
    std::int64_t sum = 0;
    if (__builtin_mul_overflow(value, factor, &product) ||
        __builtin_add_overflow(product, addend, &sum)) {
        ThrowOutOfRange();
    }
    return sum;
}

}  // namespace

Datetime_t now_datetime() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

std::string to_iso_text(Datetime_t when) {
    static const std::int64_t first = SecondsOf(boost::gregorian::date(1400, 1, 1));
    static const std::int64_t last = SecondsOf(boost::gregorian::date(9999, 12, 31)) + 86399;
    if (when < first || when > last) throw boost::gregorian::bad_year();
    std::int64_t days = when / 86400;
    std::int64_t rest = when % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    const boost::posix_time::ptime instant(
        EpochDate() + boost::gregorian::days(static_cast<long>(days)),
        boost::posix_time::seconds(static_cast<long>(rest)));
    return boost::posix_time::to_iso_extended_string(instant) + "Z";
}

Datetime_t from_iso_text(const std::string& text) {
    // The peer's smallest date stands for no time at all.
    if (text == "0001-01-01T00:00:00") return 0;
    std::string body = text;
    if (!body.empty() && body.back() == 'Z') body.pop_back();
    const auto split = body.find('T');
    const std::string date_part = body.substr(0, split);
    const std::string time_part =
        split == std::string::npos ? std::string() : body.substr(split + 1);
    ywCore::CheckDelimitedDate(date_part);
    const boost::gregorian::date day = boost::gregorian::from_simple_string(date_part);
    if (time_part.empty()) throw std::out_of_range("time of day missing");
    ywCore::CheckDelimitedTimeOfDay(time_part);
    const boost::posix_time::time_duration clock =
        boost::posix_time::duration_from_string(time_part);
    return SecondsOf(day) + static_cast<std::int64_t>(clock.total_seconds());
}

std::string duration_to_text(std::int64_t seconds) {
    const long long n = seconds;
    char clock[64];
    std::snprintf(clock, sizeof clock, "%02lld:%02lld:%02lld", n / 3600 - (n / 86400) * 24,
                  n / 60 - (n / 3600) * 60, n % 60);
    // A negative count keeps its day count too; its fields carry the sign
    // each, as the reader adds them up ("-1.-1:-1:-1" is -90061).
    if (n > 86399 || n < -86399) return std::to_string(n / 86400) + "." + clock;
    return clock;
}

std::int64_t duration_from_text(const std::string& text) {
    std::int64_t days = 0;
    std::string clock = text;
    const auto dot = text.find('.');
    const auto colon = text.find(':');
    if (dot != std::string::npos) {
        if (colon == std::string::npos || dot < colon) {
            days = std::stol(text.substr(0, dot));
            clock = text.substr(dot + 1);
            const auto fraction = clock.find('.');
            if (fraction != std::string::npos) clock.erase(fraction);
        } else {
            // A "." after the first ":" starts the fraction only when a
            // second one follows; stol stops at it anyway.
            clock = text.substr(0, text.find('.', dot + 1));
        }
    }
    std::int64_t total = 0;
    std::size_t start = 0;
    while (start <= clock.size()) {
        auto end = clock.find(':', start);
        if (end == std::string::npos) end = clock.size();
        if (end > start)
            total = CheckedMulAdd(total, 60, std::stol(clock.substr(start, end - start)));
        start = end + 1;
    }
    return CheckedMulAdd(days, 86400, total);
}

std::string print_datetime(Datetime_t when) {
    const std::time_t moment = static_cast<std::time_t>(when);
    char text[64] = {};
    if (::ctime_r(&moment, text) == nullptr) return std::string();
    std::string result(text);
    if (!result.empty() && result.back() == '\n') result.pop_back();
    return result;
}

std::string print_secs(std::int64_t seconds) {
    return std::to_string(seconds) + " secs";
}

}  // namespace JobEngine
