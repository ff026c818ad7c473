#include "jobengine/app/PrivilegeDrop.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/errors/exceptions.h"

namespace JobEngine {

namespace {

void Check(int result) {
    if (result == 0) return;
    const int error = errno;
    throw w32_exception("failed to drop privileges: " + std::system_category().message(error),
                        static_cast<DWORD>(error));
}

}  // namespace

const PrivilegeCalls& SystemPrivilegeCalls() {
    static const PrivilegeCalls calls = {::geteuid, ::getuid, ::setuid, ::seteuid,
                                         ::getegid, ::getgid, ::setgid, ::setegid};
    return calls;
}

void DropPrivileges(const PrivilegeCalls& calls) {
    if (calls.geteuid() == 0) {
        const uid_t realUid = calls.getuid();
        Check(calls.setuid(0));
        Check(calls.seteuid(realUid));
    }
    if (calls.getegid() == 0) {
        const gid_t realGid = calls.getgid();
        Check(calls.setgid(0));
        Check(calls.setegid(realGid));
    }
}

}  // namespace JobEngine
