#pragma once
// Whether a process is dumpable, seen from outside: its memory is open to a
// peer of its own user only when it is. A child of the caller drops
// CAP_SYS_PTRACE from its effective set (it stays permitted, so that the
// capability comparison of the access check still passes for a root
// target) and compares its own memory with the target's through kcmp(2),
// which needs read access as ptrace grants it: EPERM for a process that is
// not dumpable.
#include <linux/capability.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace zvtest {

// 1 when the process is dumpable, 0 when it is not, -1 when this system
// cannot tell (no kcmp, capabilities that cannot be changed).
inline int ProcessDumpable(pid_t pid) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        // Only system calls between fork and exit.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) != 0) ::_exit(3);
        data[CAP_SYS_PTRACE / 32].effective &= ~(1u << (CAP_SYS_PTRACE % 32));
        if (::syscall(SYS_capset, &header, data) != 0) ::_exit(3);
        if (::syscall(SYS_kcmp, ::getpid(), pid, KCMP_VM, 0, 0) >= 0) ::_exit(1);
        ::_exit(errno == EPERM ? 0 : 3);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status)) return -1;
    const int code = WEXITSTATUS(status);
    return code == 0 || code == 1 ? code : -1;
}

}  // namespace zvtest
