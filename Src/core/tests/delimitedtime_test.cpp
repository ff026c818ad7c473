// Dates and times of day with separators: fields that are no number or lie
// outside their range fail with the date library's errors before the
// library converts them; sound texts read as the library reads them.
#include "core/text/DelimitedTime.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <stdexcept>
#include <string>

namespace {

enum class Outcome { Read, BadCast, OutOfRange };

struct TimeCase {
    std::string text;
    Outcome outcome;
    // What the read gives, in the date library's simple form.
    const char* read;
};

Outcome Classify(const std::string& text, std::string& read) {
    try {
        read = boost::posix_time::to_simple_string(ywCore::ReadDelimitedTime(text, 'T'));
        return Outcome::Read;
    } catch (const boost::bad_lexical_cast&) {
        return Outcome::BadCast;
    } catch (const std::out_of_range&) {
        return Outcome::OutOfRange;
    }
}

TEST(DelimitedTime, RefusesFieldsThatAreNoNumberOrOutOfRange) {
    const std::string ff9(9, '\xff');
    const TimeCase cases[] = {
        {"2024-03-01T22:15:30.250", Outcome::Read, "2024-Mar-01 22:15:30.250000"},
        {"2024/3/1T0:0:0", Outcome::Read, "2024-Mar-01 00:00:00"},
        {"2024-Mar-01T23:59:59", Outcome::Read, "2024-Mar-01 23:59:59"},
        {"00002024-03-01T10-20-30", Outcome::Read, "2024-Mar-01 10:20:30"},
        {"2024-03-01T10:20:30.1234567", Outcome::Read, "2024-Mar-01 10:20:30.123456"},
        // What follows the digits the reader converts stays unread: a zone
        // offset after a seven-digit fraction, many digits.
        {"2024-03-01T10:20:30.1234567+01:00", Outcome::Read, "2024-Mar-01 10:20:30.123456"},
        {"2024-03-01T10:20:30.123456789012345678901234567890", Outcome::Read,
         "2024-Mar-01 10:20:30.123456"},
        // Bytes above 0x7F before or inside a field's digits.
        {ff9 + "20261T-03-010:20:30", Outcome::BadCast, ""},
        {"\xff"
         "02400",
         Outcome::BadCast, ""},
        {"2024-0\xff"
         "3-01T10:00:00",
         Outcome::BadCast, ""},
        {"2024-03-\xff"
         "01T10:00:00",
         Outcome::BadCast, ""},
        {"2024-03-01T1\xff"
         "0:00:00",
         Outcome::BadCast, ""},
        {"2024-03-01T10:00:00.\xff"
         "5",
         Outcome::BadCast, ""},
        {"2024-03-01T10:00:00.12345\xff", Outcome::BadCast, ""},
        {"2024-03-01T10:00:00.123+01:00", Outcome::BadCast, ""},
        {"+2024-03-01T10:00:00", Outcome::BadCast, ""},
        // A zero byte is a field of its own to the reader: the day after
        // it is checked, and a time field that holds one is no number.
        {std::string("2624-\0-$]a5\x1d"
                     "55555T10:00:00",
                     26),
         Outcome::BadCast, ""},
        {std::string("2024-03-01T10:\0:00", 18), Outcome::BadCast, ""},
        // Fields past their range, however many digits they have.
        {"2024-03-01T70000000:00:00", Outcome::OutOfRange, ""},
        {"2024-03-01T99999999999999999999999:00:00", Outcome::OutOfRange, ""},
        {"2024-03-01T24:00:00", Outcome::OutOfRange, ""},
        {"2024-03-01T10:60:00", Outcome::OutOfRange, ""},
        {"2024-03-01T10:00:60", Outcome::OutOfRange, ""},
        {"2024-03-01T-10:00:00", Outcome::OutOfRange, ""},
        {"2024-03-01T", Outcome::OutOfRange, ""},
        {"2024-03-01", Outcome::OutOfRange, ""},
        {"20261-03-01T10:00:00", Outcome::OutOfRange, ""},
        {"1399-12-31T10:00:00", Outcome::OutOfRange, ""},
        {"2024-13-01T10:00:00", Outcome::OutOfRange, ""},
        {"2024-00-01T10:00:00", Outcome::OutOfRange, ""},
        {"2024-03-32T10:00:00", Outcome::OutOfRange, ""},
        {"2024-02-30T10:00:00", Outcome::OutOfRange, ""},
        {"2024-Foo-01T10:00:00", Outcome::OutOfRange, ""},
        {"2024-\xe9t\xe9-01T10:00:00", Outcome::OutOfRange, ""},
    };
    for (const TimeCase& c : cases) {
        std::string read;
        EXPECT_EQ(Classify(c.text, read), c.outcome) << c.text;
        EXPECT_EQ(read, c.read) << c.text;
    }
}

// The check alone refuses the day after a zero-byte month, which the date
// library would otherwise convert itself (its conversion of a long run with
// a byte that is no digit overflows before it fails).
TEST(DelimitedTime, TheCheckSeesAZeroByteAsAField) {
    EXPECT_THROW(ywCore::CheckDelimitedDate(std::string("2624-\0-$]a5\x1d"
                                                        "55555",
                                                        17)),
                 boost::bad_lexical_cast);
    EXPECT_NO_THROW(ywCore::CheckDelimitedDate(std::string("2624-\0-5", 8)));
}

TEST(DelimitedTime, ErrorsNameTheField) {
    const struct {
        const char* time;
        const char* error;
    } cases[] = {
        {"70000000:00:00", "Hour is out of range 0..23"},
        {"-1:00:00", "Hour is out of range 0..23"},
        {"10:75", "Minute is out of range 0..59"},
        {"10:00:99", "Second is out of range 0..59"},
    };
    for (const auto& c : cases) {
        try {
            ywCore::CheckDelimitedTimeOfDay(c.time);
            ADD_FAILURE() << "accepted " << c.time;
        } catch (const std::out_of_range& error) {
            EXPECT_STREQ(error.what(), c.error) << c.time;
        }
    }
    try {
        ywCore::CheckDelimitedDate("10000-01-01");
        ADD_FAILURE() << "accepted year 10000";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "Year is out of valid range: 1400..9999");
    }
}

}  // namespace
