#pragma once
// Replacing a file so that a crash at any moment leaves either the complete
// old file or the complete new one, never a torn mixture.
#include <sys/types.h>

#include <string>

#include "core/base/types.h"

namespace ywCore {

// Writes the content to a new temporary file in the target's folder, flushes
// it to the disk, gives it the mode of the file it replaces (a new file gets
// 0666 under the umask) and renames it over the target. Returns 0, or the
// system error number with `error` naming the step that failed; on failure
// the old file stays as it was and the temporary file is removed.
DWORD ReplaceFileContent(const utf_string& path, const std::string& content, utf_string& error);

}  // namespace ywCore
