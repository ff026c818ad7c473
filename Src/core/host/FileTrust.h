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

// A file or folder that fails IsTrustedOwnerAndMode, and why: "owner [uid],
// mode [ooo]". An empty path when there is none.
struct UntrustedPart_t {
    utf_string path;
    utf_string reason;
};

// The first part of the path that fails IsTrustedOwnerAndMode: the file (its
// links followed) and each folder above it, up to and including `top` when
// the path lies below it, else up to "/". The path is walked as written
// (made absolute against the working directory, "." and ".." folded) and,
// where links lead elsewhere, as they resolve, since whoever may change a
// folder of either walk may change what runs. Parts that do not exist are
// passed over; links that cannot be followed (a loop) fail the path as
// written.
UntrustedPart_t FindUntrustedPart(const utf_string& path, const utf_string& top);

}  // namespace ywCore
