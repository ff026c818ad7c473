#pragma once
// Replacing a file so that a crash at any moment leaves either the complete
// old file or the complete new one, never a torn mixture.
#include <sys/types.h>

#include <functional>
#include <string>

#include "core/base/types.h"

namespace ywCore {

// Writes the content to a new temporary file in the target's folder, created
// with the permissions of the file it replaces (a new file gets 0666 under
// the umask), flushes it to the disk, gives it the exact mode of the file it
// replaces and renames it over the target. Returns 0, or the
// system error number with `error` naming the step that failed; on failure
// the old file stays as it was and the temporary file is removed.
DWORD ReplaceFileContent(const utf_string& path, const std::string& content, utf_string& error);

// The same with a fixed mode: the temporary file is created with `mode`
// whatever the umask, and the new file keeps it whatever the replaced one
// had (for files that may hold secrets).
DWORD ReplaceFileContent(const utf_string& path, const std::string& content, mode_t mode,
                         utf_string& error);

// Replaces the file with what `write` puts into a new temporary file in the
// target's folder. The temporary file is created exclusively, never through a
// link and close-on-exec, with `mode` whatever the umask; the new file keeps
// it. `write` gets the temporary file's path (it opens the file itself) and
// returns 0 or its own error code, which is then returned unchanged with
// `error` left empty. After it, the file is flushed to the disk and renamed
// over the target (a link there is replaced, not followed). A failed step
// returns the system error number (5 when there is none) with `error`
// naming the step. On any failure the temporary file is removed and the
// target stays as it was.
DWORD ReplaceFileWith(const utf_string& path, mode_t mode,
                      const std::function<DWORD(const utf_string& temporaryPath)>& write,
                      utf_string& error);

}  // namespace ywCore
