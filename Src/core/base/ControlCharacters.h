#pragma once
// Control characters in texts that come from outside (a peer's data, error
// texts and names, certificate subjects, archive entries): finding them, and
// making such a text safe to keep, to pass on or to log.
#include <cstddef>

#include "core/base/types.h"

namespace ywCore {

// What becomes of the line-end characters (line feed and carriage return)
// when control characters are replaced. Tab is kept in both forms.
enum class LineEnds {
    // Kept: the text may span lines (an XML value, a peer's error text
    // passed on as it came).
    kept,
    // Replaced like every other control character: the text stays on the
    // one line it is written into (a log line).
    replaced,
};

// True when the text holds a NUL or another control character (below 0x20,
// or 0x7F).
bool HasControlCharacter(const utf_string& text);

// True when the byte is one that ReplaceControlCharacters replaces in the
// given form: 0x00 to 0x1F but tab (and, when line ends are kept, line feed
// and carriage return), and 0x7F.
constexpr bool IsReplacedControlCharacter(char c, LineEnds lineEnds) noexcept {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0x7F) return true;
    if (byte >= 0x20 || byte == '\t') return false;
    return lineEnds == LineEnds::replaced || (byte != '\n' && byte != '\r');
}

// Texts from outside that are kept, passed on or logged: each control
// character of the form (IsReplacedControlCharacter) becomes "?". With line
// ends kept these are the characters that XML 1.0 cannot carry. The length
// stays as it was; bytes of 0x80 and above (UTF-8) are left alone.
utf_string ReplaceControlCharacters(utf_string text, LineEnds lineEnds = LineEnds::kept);

// The same on a buffer in place.
void ReplaceControlCharacters(char* text, std::size_t length, LineEnds lineEnds) noexcept;

// The position of the first character that the form replaces, or `length`
// when there is none.
std::size_t FindControlCharacter(const char* text, std::size_t length, LineEnds lineEnds) noexcept;

}  // namespace ywCore
