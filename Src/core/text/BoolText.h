#pragma once
// Reading a yes/no setting from text, shared by every place that takes a
// boolean from a map, a file or the command line.
#include "core/base/types.h"

namespace ywCore {

// "true", "yes" and "1" give true, "false", "no" and "0" give false, compared
// without regard to letter case; any other text (the empty one included)
// gives the default.
bool ParseBoolText(const utf_string& text, bool defaultValue) noexcept;

}  // namespace ywCore
