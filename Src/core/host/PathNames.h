#pragma once
// Names that come from outside (a peer's data and attachment names,
// certificate subjects, store names, archive entries) and end up in paths.
#include "core/base/types.h"

namespace ywCore {

// True when the text holds a NUL or another control character (below 0x20,
// or 0x7F).
bool HasControlCharacter(const utf_string& text);

// Texts from outside that are kept and passed on (a peer's or the system's
// error text): each control character that XML 1.0 cannot carry, the bytes
// 0x00 to 0x1F but tab, line feed and carriage return, and 0x7F, becomes
// "?". The length stays as it was.
utf_string ReplaceControlCharacters(utf_string text);

// True when the name is one path component: no "/", not "." or "..", no NUL
// and no control character. The empty name is accepted only when
// `allowEmpty` is set (an empty store means the base folder itself).
bool IsSinglePathComponent(const utf_string& name, bool allowEmpty);

}  // namespace ywCore
