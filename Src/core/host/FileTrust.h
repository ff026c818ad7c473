#pragma once
// Whether a file or folder that the agent acts on as root can only have been
// changed by root or by the agent's own user.
#include <sys/stat.h>

#include "core/base/types.h"

namespace ywCore {

// Root or the effective user owns it, and it grants no group or other write.
bool IsTrustedOwnerAndMode(const struct stat& info);

// The permission bits as octal digits ("755").
utf_string OctalMode(mode_t mode);

}  // namespace ywCore
