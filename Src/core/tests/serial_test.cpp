#include "core/text/serial.h"

#include <gtest/gtest.h>

#include <boost/algorithm/hex.hpp>
#include <string>

#include "log_capture.h"

namespace {

using ywCore::ConvertNegativeSerial;

TEST(ConvertNegativeSerial, NegativeSerialsBecomeTwosComplementBytes) {
    struct Case {
        const char* input;
        const char* output;
    };
    const Case cases[] = {
        {"-01", "ff"},  {"-7F", "81"}, {"-0100", "ff00"}, {"-80", "80"},     {" -1a ", "e6"},
        {"-1-2", "ee"}, {"-00", "00"}, {"-ff", "01"},     {"-0001", "ffff"}, {"\t-0102\n", "fefe"},
    };
    for (const auto& c : cases) EXPECT_EQ(ConvertNegativeSerial(c.input), c.output) << c.input;
}

TEST(ConvertNegativeSerial, OtherTextsComeBackUnchanged) {
    for (const char* text : {"1A2B", " 1A2B ", "   ", "", "12-34"}) {
        EXPECT_EQ(ConvertNegativeSerial(text), text) << '[' << text << ']';
    }
}

TEST(ConvertNegativeSerial, MalformedMagnitudesThrowTheDecoderErrors) {
    EXPECT_THROW(ConvertNegativeSerial("-0g"), boost::algorithm::non_hex_input);
    EXPECT_THROW(ConvertNegativeSerial("-1 2"), boost::algorithm::non_hex_input);
    EXPECT_THROW(ConvertNegativeSerial("-123"), boost::algorithm::not_enough_input);
}

TEST(ConvertNegativeSerial, LogsAtVerboseWithTheUpperCaseResult) {
    zvtest::StartLogCapture(ywCore::logger::verbose);
    EXPECT_EQ(ConvertNegativeSerial("-7f"), "81");
    ConvertNegativeSerial("  ");
    ConvertNegativeSerial("1A");
    const char* const expected[] = {
        "serial number is negative [-7f]. Applying XOR-F.",
        "serial numer [7f] converted to [81] to avoid negative value.",
        "serial number is empty.",
        "serial number doesn't need convertion.",
    };
    for (const char* text : expected) {
        auto lines = zvtest::LinesContaining("ConvertNegativeSerial(", zvtest::Part::Full);
        bool found = false;
        for (const auto& line : lines) {
            if (line.text == text) {
                found = true;
                EXPECT_EQ(line.level, ywCore::logger::verbose);
            }
        }
        EXPECT_TRUE(found) << text;
    }
}

TEST(ConvertNegativeSerial, NothingIsLoggedAboveVerbose) {
    zvtest::StartLogCapture(ywCore::logger::debug);
    ConvertNegativeSerial("-01");
    EXPECT_TRUE(zvtest::LinesContaining("ConvertNegativeSerial(", zvtest::Part::Full).empty());
}

}  // namespace
