#include "jobengine/sched/CronSchedule.h"

#include <algorithm>
#include <array>
#include <boost/spirit/include/qi.hpp>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

namespace JobEngine {
namespace Scheduler {
namespace {

namespace qi = boost::spirit::qi;
namespace ascii = boost::spirit::ascii;

using TextIterator = std::string::const_iterator;
using Skipper = ascii::space_type;
using Rule = qi::rule<TextIterator, Skipper>;

// One item of a field as written: "*", a value or a range, and its step.
struct CronItem {
    bool star = false;
    bool range = false;
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::optional<std::uint32_t> step;
};

struct ParseState {
    std::array<std::vector<CronItem>, 5> fields;
    std::size_t field = 0;
    CronItem item;
    std::uint32_t value = 0;
};

// The rules of one field over its own value rule (numbers, or names first
// and then numbers). Items are collected through the shared parse state.
struct FieldRules {
    Rule value, base, item, list;

    template <typename ValueParser, typename NumberParser>
    FieldRules(ParseState& s, const ValueParser& value_parser, const NumberParser& number) {
        const auto take = [&s](std::uint32_t v) { s.value = v; };
        value = value_parser[take];
        base = (value >> qi::eps[([&s] { s.item.first = s.item.last = s.value; })] >>
                -('-' >> value >> qi::eps[([&s] {
                      s.item.last = s.value;
                      s.item.range = true;
                  })])) |
               qi::lit('*')[([&s] { s.item.star = true; })];
        item = qi::eps[([&s] { s.item = CronItem{}; })] >> base >>
               -('/' >> number[([&s](std::uint32_t v) { s.item.step = v; })]) >>
               qi::eps[([&s] { s.fields[s.field].push_back(s.item); })];
        list = item % ',';
    }
};

bool InRange(std::uint32_t value, const CronField& field) {
    return value >= static_cast<std::uint32_t>(field.min) &&
           value <= static_cast<std::uint32_t>(field.max);
}

// Refuses out-of-range values and steps of 0 for every item first, then
// expands; so no range is ever wider than its field.
bool FillField(const std::vector<CronItem>& items, CronField& field) {
    for (const CronItem& item : items) {
        if (!item.star && (!InRange(item.first, field) || !InRange(item.last, field))) return false;
        if (item.step && *item.step == 0) return false;
    }
    for (const CronItem& item : items) {
        std::int32_t low = 1;
        std::int32_t high = 0;
        if (!item.star) {
            low = static_cast<std::int32_t>(item.first);
            high = static_cast<std::int32_t>(item.last);
        }
        if (item.step) {
            // A base without values offers the whole range to the step.
            if (low > high) {
                low = field.min;
                high = field.max;
            }
            for (std::int32_t v = low; v <= high; ++v)
                if (static_cast<std::uint32_t>(v) % *item.step == 0) field.values.insert(v);
        } else {
            for (std::int32_t v = low; v <= high; ++v) field.values.insert(v);
        }
    }
    return true;
}

// Normalises a broken-down local time with the daylight-saving state in
// force at that date.
std::tm Normalise(std::tm when) {
    when.tm_sec = 0;
    when.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&when);
    std::tm out{};
    localtime_r(&seconds, &out);
    return out;
}

// The candidate as a time at or after `not_before`, where that can be had.
// Its wall-clock time is read with the daylight-saving state in force at
// it; a time that a change back shows twice is the earlier of its two
// instants not before `not_before`, so no run of the repeated hour is lost.
std::tm NormaliseNotBefore(std::tm when, std::time_t not_before) {
    const std::tm reference = Normalise(when);
    std::optional<std::time_t> best;
    for (const int dst : {0, 1}) {
        std::tm probe = when;
        probe.tm_sec = 0;
        probe.tm_isdst = dst;
        const std::time_t seconds = std::mktime(&probe);
        const bool same_wall_time =
            probe.tm_isdst == dst && probe.tm_year == reference.tm_year &&
            probe.tm_mon == reference.tm_mon && probe.tm_mday == reference.tm_mday &&
            probe.tm_hour == reference.tm_hour && probe.tm_min == reference.tm_min;
        if (same_wall_time && seconds >= not_before && (!best || seconds < *best)) best = seconds;
    }
    if (!best) return reference;
    std::tm out{};
    localtime_r(&*best, &out);
    return out;
}

class CronMatcher {
public:
    explicit CronMatcher(const CronSchedule& schedule)
        : s_(schedule),
          first_minute_(s_.minute.values.empty() ? 0 : *s_.minute.values.begin()),
          first_hour_(s_.hour.values.empty() ? 0 : *s_.hour.values.begin()),
          first_month_(s_.month.values.empty() ? 1 : *s_.month.values.begin()) {}

    std::tm Match(const std::tm& from) {
        c_ = std::tm{};
        c_.tm_year = from.tm_year;
        if (Month(from) && Day(from) && Hour(from) && Minute(from) && from.tm_sec != 0)
            AdvanceMinute();
        std::tm start = from;
        return NormaliseNotBefore(c_, std::mktime(&start));
    }

private:
    // Every day of `month` (0..11, or 12 for January of the next year) that
    // the day-of-month or the day-of-week field allows; days run to 31.
    std::set<std::int32_t> AllowedDays(int year, int month) const {
        std::set<std::int32_t> days = s_.dayOfMonth.values;
        if (!s_.dayOfWeek.values.empty()) {
            std::tm first{};
            first.tm_year = year;
            first.tm_mon = month;
            first.tm_mday = 1;
            first.tm_min = 1;
            const int w1 = Normalise(first).tm_wday;
            for (std::int32_t c : s_.dayOfWeek.values) {
                if (c == 7) c = 0;
                for (int day = c - w1 + 1 > 0 ? c - w1 + 1 : c - w1 + 8; day <= 31; day += 7)
                    days.insert(day);
            }
        }
        return days;
    }

    int FirstAllowedDay(int year, int month) const {
        const auto days = AllowedDays(year, month);
        return days.empty() ? 1 : *days.begin();
    }

    void TakeFirstDayHourMinute() {
        c_.tm_mday = FirstAllowedDay(c_.tm_year, c_.tm_mon);
        c_.tm_hour = first_hour_;
        c_.tm_min = first_minute_;
    }

    // Each step returns true to go on to the next one, false when the
    // candidate is complete.
    bool Month(const std::tm& from) {
        if (s_.month.values.empty()) {
            c_.tm_mon = from.tm_mon;
            return true;
        }
        const auto month = s_.month.first_at_or_after(from.tm_mon + 1);
        if (!month) {
            c_.tm_year = from.tm_year + 1;
            c_.tm_mon = first_month_ - 1;
            TakeFirstDayHourMinute();
            return false;
        }
        c_.tm_mon = *month - 1;
        if (*month == from.tm_mon + 1) return true;
        TakeFirstDayHourMinute();
        return false;
    }

    bool Day(const std::tm& from) {
        const auto days = AllowedDays(c_.tm_year, c_.tm_mon);
        c_.tm_mday = from.tm_mday;
        if (days.empty()) return true;
        const auto day = days.lower_bound(from.tm_mday);
        if (day == days.end()) {
            AdvanceMonth();
            return false;
        }
        c_.tm_mday = *day;
        if (*day == from.tm_mday) return true;
        c_.tm_hour = first_hour_;
        c_.tm_min = first_minute_;
        return false;
    }

    bool Hour(const std::tm& from) {
        c_.tm_hour = from.tm_hour;
        if (s_.hour.values.empty()) return true;
        const auto hour = s_.hour.first_at_or_after(from.tm_hour);
        if (!hour) {
            AdvanceDay();
            return false;
        }
        c_.tm_hour = *hour;
        if (*hour == from.tm_hour) return true;
        c_.tm_min = first_minute_;
        return false;
    }

    bool Minute(const std::tm& from) {
        c_.tm_min = from.tm_min;
        if (s_.minute.values.empty()) return true;
        const auto minute = s_.minute.first_at_or_after(from.tm_min);
        if (!minute) {
            AdvanceHour();
            return false;
        }
        c_.tm_min = *minute;
        return *minute == from.tm_min;
    }

    void AdvanceMinute() {
        if (!s_.minute.values.empty()) {
            const auto minute = s_.minute.first_after(c_.tm_min);
            if (minute)
                c_.tm_min = *minute;
            else
                AdvanceHour();
        } else if (++c_.tm_min > 59) {
            AdvanceHour();
        }
    }

    void AdvanceHour() {
        c_.tm_min = first_minute_;
        if (!s_.hour.values.empty()) {
            const auto hour = s_.hour.first_after(c_.tm_hour);
            if (hour)
                c_.tm_hour = *hour;
            else
                AdvanceDay();
        } else if (++c_.tm_hour > 23) {
            AdvanceDay();
        }
    }

    void AdvanceDay() {
        c_.tm_hour = first_hour_;
        c_.tm_min = first_minute_;
        const auto days = AllowedDays(c_.tm_year, c_.tm_mon);
        if (!days.empty()) {
            const auto day = days.upper_bound(c_.tm_mday);
            if (day != days.end())
                c_.tm_mday = *day;
            else
                AdvanceMonth();
        } else if (++c_.tm_mday > 31) {
            AdvanceMonth();
        }
    }

    void AdvanceMonth() {
        c_.tm_hour = first_hour_;
        c_.tm_min = first_minute_;
        if (!s_.month.values.empty()) {
            const auto month = s_.month.first_after(c_.tm_mon + 1);
            if (month) {
                c_.tm_mon = *month - 1;
            } else {
                ++c_.tm_year;
                c_.tm_mon = first_month_ - 1;
            }
        } else {
            ++c_.tm_mon;
        }
        c_.tm_mday = FirstAllowedDay(c_.tm_year, c_.tm_mon);
    }

    const CronSchedule& s_;
    const int first_minute_;
    const int first_hour_;
    const int first_month_;
    std::tm c_{};
};

}  // namespace

CronSchedule parse_cron_expression(const std::string& text) {
    const std::invalid_argument invalid("Invalid cron expression: " + text);
    // No cron text holds a byte above 0x7F, and the parser's skipper and its
    // case folding take each byte as a plain char: one of those would reach
    // the C library's character tests as a negative value.
    if (std::any_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) > 0x7F; }))
        throw invalid;

    ParseState s;
    const qi::uint_parser<std::uint32_t> number;
    qi::symbols<char, std::uint32_t> months;
    qi::symbols<char, std::uint32_t> weekdays;
    for (const auto& [name, value] : month_names())
        months.add(name, static_cast<std::uint32_t>(value));
    for (const auto& [name, value] : weekday_names())
        weekdays.add(name, static_cast<std::uint32_t>(value));

    FieldRules numbers(s, number, number);
    FieldRules month(s, qi::no_case[months] | number, number);
    FieldRules weekday(s, qi::no_case[weekdays] | number, number);
    const auto at = [&s](std::size_t field) { return [&s, field] { s.field = field; }; };
    const Rule expression = qi::eps[at(0)] >> numbers.list >> qi::eps[at(1)] >> numbers.list >>
                            qi::eps[at(2)] >> numbers.list >> qi::eps[at(3)] >> month.list >>
                            qi::eps[at(4)] >> weekday.list;

    TextIterator first = text.begin();
    if (!qi::phrase_parse(first, text.end(), expression, ascii::space) || first != text.end())
        throw invalid;

    CronSchedule schedule;
    CronField* fields[] = {&schedule.minute, &schedule.hour, &schedule.dayOfMonth, &schedule.month,
                           &schedule.dayOfWeek};
    for (std::size_t i = 0; i < 5; ++i)
        if (!FillField(s.fields[i], *fields[i])) throw invalid;
    return schedule;
}

std::tm next_cron_match(const std::tm& from, const CronSchedule& schedule) {
    return CronMatcher(schedule).Match(from);
}

}  // namespace Scheduler
}  // namespace JobEngine
