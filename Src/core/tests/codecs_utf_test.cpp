#include <gtest/gtest.h>

#include <boost/locale/encoding_errors.hpp>
#include <string>
#include <vector>

#include "core/text/codecs.h"

namespace {

using Bytes = std::vector<unsigned char>;
using boost::locale::conv::conversion_error;

template <class F>
void ExpectConversionFailed(F&& convert, const std::string& label) {
    try {
        convert();
        ADD_FAILURE() << "no conversion error for " << label;
    } catch (const conversion_error& e) {
        EXPECT_STREQ(e.what(), "Conversion failed") << label;
    }
}

TEST(Utf16Bytes, UnitsAreWrittenLowByteFirstUpToTheZero) {
    const char16_t units[] = {0xFFFE, 0xD83D, 0x0041, 0x0000, 0x0042, 0x0000};
    Bytes out{1, 2, 3};
    EXPECT_EQ(ywCore::Utf16ToBytes(units, 5, out), 6u);
    EXPECT_EQ(out, (Bytes{0xFE, 0xFF, 0x3D, 0xD8, 0x41, 0x00}));

    // The length argument does not stop the read; the zero does.
    EXPECT_EQ(ywCore::Utf16ToBytes(units, 1, out), 6u);
    EXPECT_EQ(ywCore::Utf16ToBytes(u"", 0, out), 0u);
    EXPECT_TRUE(out.empty());
}

TEST(Utf16Bytes, PairsBecomeUnitsAndAnOddByteIsIgnored) {
    EXPECT_EQ(ywCore::BytesToUtf16({0x41}), u"");
    EXPECT_EQ(ywCore::BytesToUtf16({0x41, 0x00, 0x42}), u"A");
    EXPECT_EQ(ywCore::BytesToUtf16({0xFE, 0xFF, 0x00, 0x00}), std::u16string(u"\xFFFE\0", 2));
}

TEST(Utf16BytesToUtf8, ConvertsPairsAndKeepsZeroUnits) {
    const struct {
        Bytes input;
        std::string expected;
    } cases[] = {
        {{0x3D, 0xD8, 0x00, 0xDE}, "\xF0\x9F\x98\x80"},
        {{0x41, 0x00, 0x42}, "A"},
        {{0xE9, 0x00, 0xAC, 0x20}, "\xC3\xA9\xE2\x82\xAC"},
        {{0x41, 0x00, 0x00, 0x00, 0x42, 0x00}, std::string("A\0B", 3)},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ywCore::Utf16BytesToUtf8(c.input), c.expected);
    EXPECT_EQ(ywCore::Utf16BytesToWide({0x3D, 0xD8, 0x00, 0xDE, 0x41, 0x00}), L"\U0001F600A");
}

TEST(Utf16BytesToUtf8, UnpairedSurrogatesFail) {
    const struct {
        const char* label;
        Bytes input;
    } cases[] = {
        {"high surrogate at the end", {0x3D, 0xD8}},
        {"high surrogate then a letter", {0x3D, 0xD8, 0x41, 0x00}},
        {"two high surrogates", {0x3D, 0xD8, 0x3D, 0xD8}},
        {"low surrogate alone", {0x00, 0xDE}},
    };
    for (const auto& c : cases) {
        ExpectConversionFailed([&] { ywCore::Utf16BytesToUtf8(c.input); }, c.label);
        ExpectConversionFailed([&] { ywCore::Utf16BytesToWide(c.input); }, c.label);
    }
}

TEST(WideToUtf16Bytes, SupplementaryCodePointsBecomePairs) {
    Bytes out;
    EXPECT_EQ(ywCore::WideToUtf16Bytes(L"A\U0001F600\U0010FFFF", 0, out), 10u);
    EXPECT_EQ(out, (Bytes{0x41, 0x00, 0x3D, 0xD8, 0x00, 0xDE, 0xFF, 0xDB, 0xFF, 0xDF}));

    const wchar_t too_large[] = {0x110000, 0};
    const wchar_t surrogate[] = {L'A', 0xD800, 0};
    ExpectConversionFailed([&] { ywCore::WideToUtf16Bytes(too_large, 1, out); }, "0x110000");
    ExpectConversionFailed([&] { ywCore::WideToUtf16Bytes(surrogate, 2, out); }, "0xD800");
}

TEST(Utf8ToUtf16Bytes, StrictDecoding) {
    Bytes out;
    EXPECT_EQ(ywCore::Utf8ToUtf16Bytes("A\xC3\xA9\xF0\x9F\x98\x80", 0, out), 8u);
    EXPECT_EQ(out, (Bytes{0x41, 0x00, 0xE9, 0x00, 0x3D, 0xD8, 0x00, 0xDE}));
    EXPECT_EQ(ywCore::Utf8ToUtf16Bytes("\xF4\x8F\xBF\xBF", 0, out), 4u);  // U+10FFFF

    const struct {
        const char* label;
        const char* text;
    } rejected[] = {
        {"lone continuation byte", "\x80"},
        {"lead byte C1", "\xC1\x81"},
        {"over-long two bytes", "\xC0\x80"},
        {"over-long three bytes", "\xE0\x80\x80"},
        {"over-long four bytes", "\xF0\x80\x80\x80"},
        {"lead byte F5", "\xF5\x80\x80\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80"},
        {"surrogate code point", "\xED\xA0\x80"},
        {"bad continuation", "\xC3\x41"},
        {"cut short", "A\xE2\x82"},
    };
    for (const auto& c : rejected) {
        ExpectConversionFailed([&] { ywCore::Utf8ToUtf16Bytes(c.text, 0, out); }, c.label);
    }
}

}  // namespace
