#pragma once
// Points in time and durations as the texts the server and the job database
// exchange, and their forms in log lines.
#include <cstdint>
#include <string>

namespace JobEngine {

// Whole seconds since 1970-01-01T00:00:00 UTC on the wall clock; 0 means
// no time at all (never run, no start, no further run).
using Datetime_t = std::int64_t;

// The current wall-clock time, truncated to whole seconds.
Datetime_t now_datetime();

// "YYYY-MM-DDTHH:MM:SSZ" in UTC. Outside the years 1400..9999 the date
// library's range error is raised.
std::string to_iso_text(Datetime_t when);

// "0001-01-01T00:00:00" exactly is 0; otherwise one final "Z" is dropped,
// the text is split at its first "T" and read as UTC date and time of day;
// a fraction of a second is dropped. The date library's errors pass
// through unchanged; a field that is no number, or out of its range
// (hours 0..23, minutes and seconds 0..59 included), fails before the
// library converts it.
Datetime_t from_iso_text(const std::string& text);

// "[d.]hh:mm:ss" with the day count only for a day or more either way. The
// whole 64-bit count is written, so every stored value reads back
// unchanged: a negative one as fields that each carry the sign (-300 is
// "00:-5:00", -172800 is "-2.00:00:00").
std::string duration_to_text(std::int64_t seconds);

// "[d.]h:m:s[.fraction]" to seconds: std::invalid_argument "stol" for a
// part without a number, std::out_of_range "stol" for a part or a total
// beyond the 64-bit range. The empty text is 0.
std::int64_t duration_from_text(const std::string& text);

// Log forms only: ctime's local-time text without its line feed, and the
// count followed by " secs".
std::string print_datetime(Datetime_t when);
std::string print_secs(std::int64_t seconds);

}  // namespace JobEngine
