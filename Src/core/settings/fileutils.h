#pragma once
// Small file and system helpers: user and host names, file copy and
// deletion with system error reporting, white-space test.
#include <sys/types.h>

#include "core/base/types.h"

namespace ywCore {

// Login name of the effective user; throws ywException when the user database
// has no entry for it.
utf_string GetUserName();

// Copies a file through the file-system library. fail_if_exists keeps an
// existing target and fails; otherwise the target is replaced. On failure the
// error is logged under the caller's name (or this function's signature when
// caller is null) and w32_exception is thrown with the error value as code.
void Copy_File(const utf_char* source, const utf_char* target, bool fail_if_exists,
               const utf_char* caller);

// True when both paths lead to one existing file (the same path, another
// spelling of it, a symbolic or hard link); false when either is missing.
bool IsSameFile(const utf_string& first, const utf_string& second);

// Removes a file or an empty directory; a missing path is no error. Returns 0
// or the system error number. resetAttributes has no effect on this platform.
DWORD ResetAttributesAndDeleteFile(const utf_char* path, bool resetAttributes);

// The host name as the system holds it; on failure throws ywException when
// throwOnError is set, else returns an empty text.
utf_string GetComputerName(bool throwOnError);

// White space as the C library classifies it.
bool IsSpace(int c) noexcept;

namespace detail {
// GetUserName for a given user id.
utf_string GetUserNameOfUid(uid_t uid);
}  // namespace detail

}  // namespace ywCore
