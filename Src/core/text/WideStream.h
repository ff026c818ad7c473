#pragma once
// Narrow UTF-8 text written to a wide character stream.
#include <ostream>

#include "core/base/types.h"

namespace ywCore {

// Converts the UTF-8 text to wide characters and writes it. Text that is not
// valid UTF-8 is reported through an exception guard, and a marker text is
// written in its place.
std::wostream& operator<<(std::wostream& out, const utf_string& text);
std::wostream& operator<<(std::wostream& out, const utf_char* text);

}  // namespace ywCore
