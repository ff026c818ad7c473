#include "core/logging/DebugConsole.h"

#include <iostream>

namespace ywCore {

bool DebugConsole::Write(const utf_char* text, bool force) {
    if (text == nullptr) return false;
    if (!force && !IsEnabled()) return false;
    std::cout << text;
    std::cout.flush();
    return true;
}

bool DebugConsole::Write(const wchar_t* text, bool force) {
    if (text == nullptr) return false;
    if (!force && !IsEnabled()) return false;
    std::wcout << text;
    std::wcout.flush();
    return true;
}

}  // namespace ywCore
