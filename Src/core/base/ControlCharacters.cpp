#include "core/base/ControlCharacters.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace ywCore {

namespace {

constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr std::uint64_t kEveryHighBit = 0x8080808080808080ULL;

// Not zero when a byte of the word is below 0x20 or is 0x7F. Without such a
// byte no subtraction below borrows, so the answer is exact for the word as
// a whole (which byte it is takes a look at each).
constexpr std::uint64_t MayHoldControl(std::uint64_t word) noexcept {
    const std::uint64_t belowBlank = (word - kEveryByte * 0x20) & ~word & kEveryHighBit;
    const std::uint64_t del = word ^ (kEveryByte * 0x7F);
    return belowBlank | ((del - kEveryByte) & ~del & kEveryHighBit);
}

}  // namespace

bool HasControlCharacter(const utf_string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// Every line the logger writes is scanned, and nearly all hold nothing to
// replace: eight bytes are tested at a time up to the first word that may
// hold a control character (a tab, too), and from there byte by byte.
std::size_t FindControlCharacter(const char* text, std::size_t length, LineEnds lineEnds) noexcept {
    const char* const end = text + length;
    const char* p = text;
    for (; end - p >= 8; p += 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof(word));
        if (MayHoldControl(word) != 0) break;
    }
    for (; p != end; ++p) {
        if (IsReplacedControlCharacter(*p, lineEnds)) return static_cast<std::size_t>(p - text);
    }
    return length;
}

void ReplaceControlCharacters(char* text, std::size_t length, LineEnds lineEnds) noexcept {
    for (std::size_t i = FindControlCharacter(text, length, lineEnds); i < length; ++i) {
        if (IsReplacedControlCharacter(text[i], lineEnds)) text[i] = '?';
    }
}

utf_string ReplaceControlCharacters(utf_string text, LineEnds lineEnds) {
    if (!text.empty()) ReplaceControlCharacters(&text[0], text.size(), lineEnds);
    return text;
}

}  // namespace ywCore
