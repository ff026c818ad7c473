#include "core/base/ControlCharacters.h"

#include <algorithm>

namespace ywCore {

bool HasControlCharacter(const utf_string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

std::size_t FindControlCharacter(const char* text, std::size_t length, LineEnds lineEnds) noexcept {
    for (std::size_t i = 0; i < length; ++i) {
        if (IsReplacedControlCharacter(text[i], lineEnds)) return i;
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
