#include "core/text/DelimitedTime.h"

#include <boost/date_time/gregorian/greg_day.hpp>
#include <boost/date_time/gregorian/greg_month.hpp>
#include <boost/date_time/gregorian/greg_year.hpp>
#include <boost/date_time/time_parsing.hpp>
#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace ywCore {

namespace {

// The first `count` fields of `text` between any of `separators`, empty
// fields skipped, as the readers' tokenizer yields them.
std::vector<std::string> Fields(const std::string& text, const char* separators,
                                std::size_t count) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (fields.size() < count && start < text.size()) {
        std::size_t end = start;
        // A zero byte is a field's byte, as it is to the readers' tokenizer
        // (std::strchr would find the separators' terminator).
        while (end < text.size() &&
               (text[end] == '\0' || std::strchr(separators, text[end]) == nullptr)) {
            ++end;
        }
        if (end > start) fields.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The field's number, no larger than `cap`: a run of any length cannot
// overflow, and a value past the cap is out of every field's range.
// A byte other than an ASCII digit is the reader's cast failure.
unsigned long FieldValue(const std::string& field, unsigned long cap) {
    unsigned long value = 0;
    for (const char c : field) {
        if (!IsDigit(c)) throw boost::bad_lexical_cast();
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > cap) value = cap;
    }
    return value;
}

void CheckTimeField(const std::string& field, unsigned long last, const char* error) {
    if (FieldValue(field, last + 1) > last) throw std::out_of_range(error);
}

}  // namespace

void CheckDelimitedDate(const std::string& date) {
    const std::vector<std::string> fields = Fields(date, ",-. /", 3);
    if (!fields.empty()) {
        const unsigned long year = FieldValue(fields[0], 10000);
        if (year < 1400 || year > 9999) throw boost::gregorian::bad_year();
    }
    if (fields.size() > 1 && IsDigit(fields[1].front())) {
        const unsigned long month = FieldValue(fields[1], 13);
        if (month < 1 || month > 12) throw boost::gregorian::bad_month();
    }
    if (fields.size() > 2) {
        const unsigned long day = FieldValue(fields[2], 32);
        if (day < 1 || day > 31) throw boost::gregorian::bad_day_of_month();
    }
}

void CheckDelimitedTimeOfDay(const std::string& time) {
    static const char kHourError[] = "Hour is out of range 0..23";
    if (time.empty() || time.front() == '-') throw std::out_of_range(kHourError);
    const std::vector<std::string> fields = Fields(time, "-:,.", 4);
    if (!fields.empty()) CheckTimeField(fields[0], 23, kHourError);
    if (fields.size() > 1) CheckTimeField(fields[1], 59, "Minute is out of range 0..59");
    if (fields.size() > 2) CheckTimeField(fields[2], 59, "Second is out of range 0..59");
    // The fraction's digits are only checked, and only those the reader
    // converts: from a longer fraction it takes as many as the clock
    // resolves and drops the rest unread (a zone offset after seven digits,
    // "30.1234567+01:00", reads as it always did).
    if (fields.size() > 3) {
        const auto kept =
            static_cast<std::size_t>(boost::posix_time::time_duration::num_fractional_digits());
        FieldValue(fields[3].substr(0, kept), 0);
    }
}

boost::posix_time::ptime ReadDelimitedTime(const std::string& text, char separator) {
    const std::size_t split = text.find(separator);
    CheckDelimitedDate(text.substr(0, split));
    CheckDelimitedTimeOfDay(split == std::string::npos ? std::string() : text.substr(split + 1));
    return boost::date_time::parse_delimited_time<boost::posix_time::ptime>(text, separator);
}

}  // namespace ywCore
