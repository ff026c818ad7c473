#pragma once
// The job engine's effective user and group at start: a set-user-ID root
// program started by another user runs its jobs as that user, while the
// real and saved IDs stay root.
#include <sys/types.h>

namespace JobEngine {

// The system calls the drop makes; tests replace them to see each failure.
struct PrivilegeCalls {
    uid_t (*geteuid)();
    uid_t (*getuid)();
    int (*setuid)(uid_t);
    int (*seteuid)(uid_t);
    gid_t (*getegid)();
    gid_t (*getgid)();
    int (*setgid)(gid_t);
    int (*setegid)(gid_t);
};

// The process's own calls.
const PrivilegeCalls& SystemPrivilegeCalls();

// With an effective user ID of 0: setuid(0), then seteuid(real user ID);
// then, with an effective group ID of 0: setgid(0), then setegid(real group
// ID). Each call is checked: a failure throws w32_exception with the errno
// and "failed to drop privileges: " + the system's text for it, so that no
// job runs as root after a drop that did not happen.
void DropPrivileges(const PrivilegeCalls& calls = SystemPrivilegeCalls());

}  // namespace JobEngine
