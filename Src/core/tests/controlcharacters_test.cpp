// Which bytes count as control characters in each form, wherever they stand
// in a text (the search tests eight bytes at a time, then the rest one by
// one), and their replacement by "?".
#include "core/base/ControlCharacters.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ywCore::LineEnds;

struct ControlRange {
    int first;
    int last;
};

// The bytes each form replaces; every other byte (blank to "~", and 0x80 to
// 0xFF, the bytes of UTF-8 sequences) stays.
const ControlRange kKeptFormControls[] = {{0x00, 0x08}, {0x0B, 0x0C}, {0x0E, 0x1F}, {0x7F, 0x7F}};
const ControlRange kReplacedFormControls[] = {{0x00, 0x08}, {0x0A, 0x1F}, {0x7F, 0x7F}};

template <std::size_t N>
bool InRanges(int byte, const ControlRange (&ranges)[N]) {
    for (const auto& range : ranges) {
        if (byte >= range.first && byte <= range.last) return true;
    }
    return false;
}

TEST(ControlCharacters, EachFormFindsAndReplacesItsBytesAtEveryPosition) {
    const std::size_t kLength = 21;  // two whole words and a tail
    for (const LineEnds form : {LineEnds::kept, LineEnds::replaced}) {
        for (int byte = 0; byte < 256; ++byte) {
            const bool control = form == LineEnds::kept ? InRanges(byte, kKeptFormControls)
                                                        : InRanges(byte, kReplacedFormControls);
            for (std::size_t at = 0; at < kLength; ++at) {
                SCOPED_TRACE("byte " + std::to_string(byte) + " at " + std::to_string(at) +
                             (form == LineEnds::kept ? ", line ends kept" : ", replaced"));
                std::string text(kLength, 'x');
                text[at] = static_cast<char>(byte);
                ASSERT_EQ(ywCore::FindControlCharacter(text.data(), text.size(), form),
                          control ? at : kLength);
                std::string expected = text;
                if (control) expected[at] = '?';
                ASSERT_EQ(ywCore::ReplaceControlCharacters(text, form), expected);
            }
        }
    }
}

TEST(ControlCharacters, SearchStopsAtTheFirstAndReplacementTakesThemAll) {
    const std::string text =
        "ab\tc\rd\x01"
        "efghijk\x7fl\n";
    EXPECT_EQ(ywCore::FindControlCharacter(text.data(), text.size(), LineEnds::replaced), 4u);
    EXPECT_EQ(ywCore::FindControlCharacter(text.data(), text.size(), LineEnds::kept), 6u);
    EXPECT_EQ(ywCore::ReplaceControlCharacters(text, LineEnds::replaced), "ab\tc?d?efghijk?l?");
    EXPECT_EQ(ywCore::ReplaceControlCharacters(text), "ab\tc\rd?efghijk?l\n");
    EXPECT_EQ(ywCore::ReplaceControlCharacters(std::string(), LineEnds::replaced), "");
}

}  // namespace
