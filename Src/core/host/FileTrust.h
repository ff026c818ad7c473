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

// "owner [uid], mode [ooo]", the words a refusal names a file by.
utf_string OwnerAndMode(const struct stat& info);

// A file or folder that fails IsTrustedOwnerAndMode, and why: "owner [uid],
// mode [ooo]". An empty path when there is none.
struct UntrustedPart_t {
    utf_string path;
    utf_string reason;
};

// The first part of the path that fails IsTrustedOwnerAndMode: the file (its
// links followed) and each folder above it, up to and including `top` when
// the path lies below it, else up to "/". The path is walked as written
// (made absolute against the working directory, "." and ".." folded), as it
// resolves, and from the folder of every link met while it resolves, since
// whoever may change any of these folders may change what runs. A link
// whose target does not exist leads to that target: its folders are
// checked like the others. Parts that do not exist are passed over; a path
// that cannot be followed (a loop) fails as written. `resolved`, when
// given, receives where the path leads (links resolved, what does not exist
// appended as written) whenever it can be followed.
UntrustedPart_t FindUntrustedPart(const utf_string& path, const utf_string& top,
                                  utf_string* resolved = nullptr);

}  // namespace ywCore
