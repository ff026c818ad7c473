#pragma once
// Dates and times of day as texts with separators ("2024-03-01",
// "22:15:30.250"), read with Boost.Date_Time's delimited readers. Those
// readers convert each field with Boost.LexicalCast, which overflows a
// signed integer on a field that mixes bytes above 0x7F with digits; and
// they take any hour count (a day of 70000000 hours runs past the calendar
// that the writers accept). The checks here run first, so that hostile text
// fails with the readers' own errors before any field is converted.
#include <boost/date_time/posix_time/ptime.hpp>
#include <string>

namespace ywCore {

// The date as the readers split it (year, month, day in that order, at any
// of "," "-" "." " " "/"): a numeric field holds ASCII digits only, else
// boost::bad_lexical_cast; the year lies in 1400..9999, the month in 1..12,
// the day in 1..31, else the date library's boost::gregorian::bad_year,
// bad_month or bad_day_of_month. A month written as a name is left to the
// reader. Fields after the third are not read, as the reader reads none.
void CheckDelimitedDate(const std::string& date);

// The time of day as the readers split it (hours, minutes, seconds and a
// fraction, at any of ":" "," "." "-"): every field holds ASCII digits
// only (of a fraction, the digits the reader converts: as many as the
// clock resolves), else boost::bad_lexical_cast; hours lie in 0..23,
// minutes and seconds in 0..59, else std::out_of_range naming the field.
// A leading "-" (a negative time) is an hour out of range. The empty text
// is std::out_of_range, as the reader finds no hour in it.
void CheckDelimitedTimeOfDay(const std::string& time);

// Date, `separator`, time of day, checked as above and read as
// boost::date_time::parse_delimited_time does (the text before the first
// separator is the date, the rest the time of day).
boost::posix_time::ptime ReadDelimitedTime(const std::string& text, char separator);

}  // namespace ywCore
