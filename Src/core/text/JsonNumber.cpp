#include "core/text/JsonNumber.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <system_error>

namespace ywCore {

namespace {

// strtod in the C locale, so that the decimal point is always '.'.
double NearestDouble(const std::string& text) {
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (cLocale == static_cast<locale_t>(nullptr)) return std::strtod(text.c_str(), nullptr);
    return strtod_l(text.c_str(), nullptr, cLocale);
}

}  // namespace

JsonNumber ReadJsonNumber(const char* text, std::size_t length) {
    const char* const end = text + length;
    JsonNumber number;
    const bool integer =
        std::none_of(text, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; });
    if (integer && length != 0 && *text == '-') {
        std::int64_t value = 0;
        const auto read = std::from_chars(text, end, value);
        if (read.ec == std::errc() && read.ptr == end) {
            number.kind = value >= std::numeric_limits<std::int32_t>::min()
                              ? JsonNumber::Kind::Int
                              : JsonNumber::Kind::Int64;
            number.signedValue = value;
            return number;
        }
    } else if (integer) {
        std::uint64_t value = 0;
        const auto read = std::from_chars(text, end, value);
        if (read.ec == std::errc() && read.ptr == end) {
            number.kind = value <= std::numeric_limits<std::uint32_t>::max()
                              ? JsonNumber::Kind::Uint
                              : JsonNumber::Kind::Uint64;
            number.unsignedValue = value;
            return number;
        }
    }
    // A fraction, an exponent, or an integer past 64 bits.
    number.doubleValue = NearestDouble(std::string(text, length));
    return number;
}

}  // namespace ywCore
