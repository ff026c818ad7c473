#include "jobengine/app/PrivilegeDrop.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/errors/exceptions.h"

namespace JobEngine {

namespace {

const char kFailure[] = "failed to drop privileges: ";

void Check(int result) {
    if (result == 0) return;
    const int error = errno;
    throw w32_exception(kFailure + std::system_category().message(error),
                        static_cast<DWORD>(error));
}

[[noreturn]] void Fail(const std::string& what) {
    throw w32_exception(kFailure + what, static_cast<DWORD>(EPERM));
}

std::vector<gid_t> UserGroups(uid_t user, gid_t group) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return {group};
    }
    std::vector<gid_t> groups(32);
    for (;;) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(entry.pw_name, group, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            return groups;
        }
        // Too small: count now holds the number needed.
        if (count <= static_cast<int>(groups.size())) return {group};
        groups.resize(static_cast<std::size_t>(count));
    }
}

int SetGroups(std::size_t count, const gid_t* groups) {
    return ::setgroups(count, groups);
}

}  // namespace

const PrivilegeCalls& SystemPrivilegeCalls() {
    static const PrivilegeCalls calls = {::getresuid, ::getresgid, UserGroups, SetGroups,
                                         ::setresgid, ::setresuid, ::setuid,   ::setgid};
    return calls;
}

void DropPrivileges(const PrivilegeCalls& calls) {
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    Check(calls.getresuid(&ruid, &euid, &suid));
    Check(calls.getresgid(&rgid, &egid, &sgid));
    // Root's own start keeps root; a process without a root id has nothing
    // to drop.
    if (ruid == 0) return;
    if (euid != 0 && suid != 0 && egid != 0 && sgid != 0) return;

    if (euid == 0) {
        const std::vector<gid_t> groups = calls.groupsOf(ruid, rgid);
        Check(calls.setgroups(groups.size(), groups.data()));
    }
    Check(calls.setresgid(rgid, rgid, rgid));
    Check(calls.setresuid(ruid, ruid, ruid));

    uid_t r = 0, e = 0, s = 0;
    gid_t gr = 0, ge = 0, gs = 0;
    Check(calls.getresuid(&r, &e, &s));
    Check(calls.getresgid(&gr, &ge, &gs));
    if (r != ruid || e != ruid || s != ruid || gr != rgid || ge != rgid || gs != rgid) {
        Fail("the ids are user [" + std::to_string(r) + "," + std::to_string(e) + "," +
             std::to_string(s) + "], group [" + std::to_string(gr) + "," + std::to_string(ge) +
             "," + std::to_string(gs) + "]");
    }
    if (calls.setuid(0) == 0) Fail("user id 0 can be had again");
    if (rgid != 0 && calls.setgid(0) == 0) Fail("group id 0 can be had again");
}

}  // namespace JobEngine
