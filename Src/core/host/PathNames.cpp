#include "core/host/PathNames.h"

#include <algorithm>

namespace ywCore {

namespace {

bool IsControlByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

}  // namespace

bool HasControlCharacter(const utf_string& text) {
    return std::any_of(text.begin(), text.end(), IsControlByte);
}

utf_string ReplaceControlCharacters(utf_string text) {
    for (char& c : text) {
        if (IsControlByte(c) && c != '\t' && c != '\n' && c != '\r') c = '?';
    }
    return text;
}

bool IsSinglePathComponent(const utf_string& name, bool allowEmpty) {
    if (name.empty()) return allowEmpty;
    if (name == "." || name == "..") return false;
    return name.find('/') == utf_string::npos && !HasControlCharacter(name);
}

}  // namespace ywCore
