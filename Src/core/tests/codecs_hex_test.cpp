#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text/codecs.h"

namespace {

using Bytes = std::vector<unsigned char>;

TEST(BytesToHexString, FlagsChooseCaseAndSeparator) {
    const Bytes data{0x0A, 0xFF};
    const struct {
        bool upper;
        bool separator;
        const char* expected;
    } cases[] = {
        {false, false, "0aff"},
        {true, false, "0AFF"},
        {false, true, "0a ff"},
        {true, true, "0A FF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ywCore::BytesToHexString(data.data(), data.size(), c.upper, c.separator),
                  c.expected);
    }
    EXPECT_EQ(ywCore::BytesToHexString(data.data(), 0, true, true), "");
    const Bytes zero{0x00};
    EXPECT_EQ(ywCore::BytesToHexString(zero.data(), zero.size(), false, true), "00");
}

TEST(BytesToHexString, StringFormKeepsZerosCStringStopsAtThem) {
    const std::string bytes("A\0B", 3);
    EXPECT_EQ(ywCore::BytesToHexString(bytes, false, false), "410042");
    EXPECT_EQ(ywCore::BytesToHexString(bytes.c_str(), false, true), "41");
    EXPECT_EQ(ywCore::BytesToHexString("\xab\x01", true, false), "AB01");
}

TEST(HexStringToBytes, ParsesPairsAndNeverFails) {
    const struct {
        const char* hex;
        Bytes expected;
    } cases[] = {
        {"", {}},
        {"0a ff", {0x0A, 0xFF}},
        {"0AfF", {0x0A, 0xFF}},
        {"abc", {0xAB}},              // a last single character is ignored
        {"zz", {0x00}},               // no number in the pair
        {"1z", {0x01}},               // extraction stops at the first non-digit
        {" 0 a f f ", {0x0A, 0xFF}},  // every space goes, wherever it stands
        {"0a\tff", {0x0A, 0x0F}},     // other white space stays in the pairs
    };
    for (const auto& c : cases) {
        Bytes out{0x99, 0x98};
        ywCore::HexStringToBytes(c.hex, out);
        EXPECT_EQ(out, c.expected) << "[" << c.hex << "]";
    }
}

TEST(BytesToString, DropsOnlyOneFinalZero) {
    EXPECT_EQ(ywCore::BytesToString({}), "");
    EXPECT_EQ(ywCore::BytesToString({0x00}), "");
    EXPECT_EQ(ywCore::BytesToString({0x41, 0x42}), "AB");
    EXPECT_EQ(ywCore::BytesToString({0x41, 0x00, 0x00}), std::string("A\0", 2));
    EXPECT_EQ(ywCore::HexStringToString("414200"), "AB");
    EXPECT_EQ(ywCore::HexStringToString("41 00 42"), std::string("A\0B", 3));
}

TEST(WideHex, CarriesUtf16LittleEndianBytes) {
    EXPECT_EQ(ywCore::WideToHexString(std::wstring(L"A"), false, false), L"4100");
    EXPECT_EQ(ywCore::WideToHexString(L"A\u00e9", true, false), L"4100E900");
    EXPECT_EQ(ywCore::WideToHexString(L"A\u00e9", false, true), L"41 00 e9 00");
    EXPECT_EQ(ywCore::WideToHexString(std::wstring(L"\U0001F600"), false, false), L"3dd800de");
    EXPECT_EQ(ywCore::WideToHexString(std::wstring(L""), false, false), L"");

    EXPECT_EQ(ywCore::HexStringToWide(L"4100"), L"A");
    EXPECT_EQ(ywCore::HexStringToWide(L"41 00 E9 00"), L"A\u00e9");
    EXPECT_EQ(ywCore::HexStringToWide(L"3dd800de"), L"\U0001F600");
}

}  // namespace
