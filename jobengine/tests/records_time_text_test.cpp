// Points in time and durations as texts, and identifiers as texts.
#include <gtest/gtest.h>

#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "core/errors/ErrorText.h"
#include "core/text/rjson.h"
#include "jobengine/records/JsonValues.h"
#include "jobengine/records/TimeText.h"

namespace {

using JobEngine::Datetime_t;

TEST(JobTimeText, IsoTextsWriteUtcWithoutFraction) {
    const struct {
        Datetime_t when;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {2147483647, "2038-01-19T03:14:07Z"},
        {1709288430, "2024-03-01T10:20:30Z"},
        {-1, "1969-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(JobEngine::to_iso_text(c.when), c.text) << c.when;
    // Outside the calendar's years 1400..9999.
    EXPECT_THROW(JobEngine::to_iso_text(253402300800), std::out_of_range);
    EXPECT_THROW(JobEngine::to_iso_text(-17987443201), std::out_of_range);
}

TEST(JobTimeText, IsoTextsRead) {
    const struct {
        const char* text;
        Datetime_t when;
    } cases[] = {
        {"0001-01-01T00:00:00", 0},
        {"1970-01-01T00:00:00Z", 0},
        {"2024-03-01T10:20:30.999Z", 1709288430},
        {"2024-03-01T10:20:30", 1709288430},
        {"2038-01-19T03:14:07Z", 2147483647},
        // A seven-digit fraction with a zone offset: the offset is not read.
        {"2024-03-01T10:20:30.1234567+01:00", 1709288430},
    };
    for (const auto& c : cases) EXPECT_EQ(JobEngine::from_iso_text(c.text), c.when) << c.text;
    // The peer's minimum date with a "Z" is read as a date and is out of
    // the calendar's range.
    EXPECT_THROW(JobEngine::from_iso_text("0001-01-01T00:00:00Z"), std::out_of_range);
    for (const char* bad : {"2024-03-01", "", "2024-13-01T00:00:00", "x-03-01T00:00:00"}) {
        EXPECT_ANY_THROW(JobEngine::from_iso_text(bad)) << bad;
    }
}

// Texts from outside that the date library must never convert: bytes above
// 0x7F among a field's digits, and fields out of range, which would read as
// a time the writer refuses. Each fails with the library's error kind.
TEST(JobTimeText, HostileIsoTextsAreRefused) {
    const struct {
        std::string text;
        bool badCast;  // else out of range
    } cases[] = {
        {std::string(9, '\xff') + "20261T-03-010:20:30Z", true},
        {"2024-03-01T10:20:\xcf"
         "30Z",
         true},
        {"2024-03-01T70000000:00:00Z", false},
        {"2024-03-01T24:00:00Z", false},
        {"2024-03-01T10:60:00Z", false},
        {"2024-03-01T10:00:60Z", false},
        {"2024-03-01T-10:00:00Z", false},
        {"99999-03-01T10:00:00Z", false},
    };
    for (const auto& c : cases) {
        if (c.badCast) {
            EXPECT_THROW(JobEngine::from_iso_text(c.text), std::bad_cast) << c.text;
        } else {
            EXPECT_THROW(JobEngine::from_iso_text(c.text), std::out_of_range) << c.text;
        }
    }
    // The last moment the writer accepts still reads, and back.
    EXPECT_EQ(JobEngine::to_iso_text(JobEngine::from_iso_text("9999-12-31T23:59:59Z")),
              "9999-12-31T23:59:59Z");
    // Through a job's member as well: its Start, End and RunAtTime.
    const zv::rjson job = zv::rjson::parse(R"({"Start":"2024-03-01T70000000:00:00Z"})");
    EXPECT_THROW(JobEngine::json_get_datetime(job, "Start"), std::out_of_range);
}

TEST(JobTimeText, DurationsRead) {
    const struct {
        const char* text;
        std::int64_t seconds;
    } cases[] = {
        {"1.02:03:04", 93784},
        {"02:03", 123},
        {"45", 45},
        {"1.5", 86405},
        {"", 0},
        {"00:05:00.75", 300},
        {"1.00:00:00.5", 86400},
        {"24855.03:14:08", 2147483648LL},
        {"-2.00:00:00", -172800},
        {"00:-5:00", -300},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JobEngine::duration_from_text(c.text), c.seconds) << c.text;

    try {
        JobEngine::duration_from_text("x");
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "stol");
    }
    // Days and clock together past the 64-bit range are refused, not wrapped.
    for (const char* huge :
         {"106751991167301.00:00:00", "106751991167300.23:59:59", "99999999999999999999"}) {
        try {
            JobEngine::duration_from_text(huge);
            ADD_FAILURE() << "no error for " << huge;
        } catch (const std::out_of_range& error) {
            EXPECT_STREQ(error.what(), "stol") << huge;
        }
    }
}

TEST(JobTimeText, DurationsWriteTheWholeCountAndReadBack) {
    const struct {
        std::int64_t seconds;
        const char* text;
    } cases[] = {
        {300, "00:05:00"},
        {86399, "23:59:59"},
        {86400, "1.00:00:00"},
        {90061, "1.01:01:01"},
        {2147483648LL, "24855.03:14:08"},
        {3000000000LL, "34722.05:20:00"},
        // Negative counts keep their days; each field carries the sign.
        {-300, "00:-5:00"},
        {-86399, "-23:-59:-59"},
        {-86400, "-1.00:00:00"},
        {-90061, "-1.-1:-1:-1"},
        {-172800, "-2.00:00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JobEngine::duration_to_text(c.seconds), c.text) << c.seconds;
        EXPECT_EQ(JobEngine::duration_from_text(c.text), c.seconds) << c.text;
    }
}

TEST(JobTimeText, LogForms) {
    EXPECT_EQ(JobEngine::print_secs(42), "42 secs");
    const std::string shown = JobEngine::print_datetime(1709288430);
    EXPECT_EQ(shown.size(), 24u) << shown;
    EXPECT_EQ(shown.find('\n'), std::string::npos);
    EXPECT_NE(shown.find("2024"), std::string::npos) << shown;
}

TEST(JobIdentifierText, ReadsEveryAcceptedFormAndWritesOne) {
    const std::string canonical = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
    for (const char* text :
         {"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9",
          "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}", "0a1b2c3d4e5f60718293a4b5c6d7e8f9"}) {
        const auto id = zv::uuid::FromText(text);
        EXPECT_EQ(id.data[0], 0x0a) << text;
        EXPECT_EQ(zv::uuid::to_string(id), canonical) << text;
    }
    for (const char* bad :
         {"0a1b2c3d-4e5f60718293a4b5c6d7e8f9", "", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f",
          "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9x"}) {
        try {
            zv::uuid::FromText(bad);
            ADD_FAILURE() << "read " << bad;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "invalid uuid string") << bad;
        }
    }
}

TEST(JobJsonValues, MemberReadersApplyTheLookupAndTextRules) {
    const zv::rjson object = zv::rjson::parse(
        R"({"when":"2024-03-01T10:20:30Z","wait":"00:02:00","id":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9",)"
        R"("nullWait":null,"nullWhen":null,"nullId":null,"number":5})");
    EXPECT_EQ(JobEngine::json_get_datetime(object, "when"), 1709288430);
    EXPECT_EQ(JobEngine::json_get_duration(object, "wait"), 120);
    EXPECT_EQ(JobEngine::json_get_duration(object, "nullWait"), 0);
    EXPECT_EQ(zv::uuid::to_string(JobEngine::json_get_uuid(object, "id")),
              "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
    EXPECT_ANY_THROW(JobEngine::json_get_datetime(object, "nullWhen"));
    EXPECT_THROW(JobEngine::json_get_uuid(object, "nullId"), std::runtime_error);
    try {
        JobEngine::json_get_duration(object, "number");
        ADD_FAILURE() << "read a number as a text";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "JSON value is not a string.  Cannot convert it to a string.");
    }
    try {
        JobEngine::json_get_duration(object, "WAIT");
        ADD_FAILURE() << "found a key in another letter case";
    } catch (const zv::basic_exception<std::string>& error) {
        EXPECT_STREQ(error.what(), "Key not found");
    }
}

}  // namespace
