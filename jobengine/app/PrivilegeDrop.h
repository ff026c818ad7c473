#pragma once
// The job engine's user and group at start: a set-user-ID (or set-group-ID)
// root program started by another user drops to that user for good, so
// that no job it runs is root or can become root again.
#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace JobEngine {

// The system calls the drop makes; tests replace them to see each step and
// each failure.
struct PrivilegeCalls {
    int (*getresuid)(uid_t*, uid_t*, uid_t*);
    int (*getresgid)(gid_t*, gid_t*, gid_t*);
    // The user's groups as the group database gives them, its group first;
    // the group alone for a user the database does not know.
    std::vector<gid_t> (*groupsOf)(uid_t user, gid_t group);
    int (*setgroups)(std::size_t, const gid_t*);
    int (*setresgid)(gid_t, gid_t, gid_t);
    int (*setresuid)(uid_t, uid_t, uid_t);
    // The check that root cannot be had again.
    int (*setuid)(uid_t);
    int (*setgid)(gid_t);
};

// The process's own calls.
const PrivilegeCalls& SystemPrivilegeCalls();

// Started by root itself, or with no root id at all: nothing changes.
// Otherwise every user id (real, effective, saved) becomes the real user
// id and every group id the real group id, the supplementary groups become
// the user's own (set while the process may still set them), in the order
// groups, group ids, user ids; then the ids are read back and setuid(0)
// (and setgid(0) for a group other than 0) must fail. A failed call throws
// w32_exception with the errno and "failed to drop privileges: " + the
// system's text; ids that are not as set, or root had again, throw with
// "failed to drop privileges: " + what is wrong. No job runs after a drop
// that did not happen.
void DropPrivileges(const PrivilegeCalls& calls = SystemPrivilegeCalls());

}  // namespace JobEngine
