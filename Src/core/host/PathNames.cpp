#include "core/host/PathNames.h"

namespace ywCore {

bool IsSinglePathComponent(const utf_string& name, bool allowEmpty) {
    if (name.empty()) return allowEmpty;
    if (name == "." || name == "..") return false;
    return name.find('/') == utf_string::npos && !HasControlCharacter(name);
}

}  // namespace ywCore
