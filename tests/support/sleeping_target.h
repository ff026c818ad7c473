#pragma once
// A forked process that sleeps until a signal ends it, for the tests of
// programs that signal other processes.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace zvtest {

// Starts the process, named as given (the process table shows that name
// between parentheses), with no signal blocked and SIGTERM ignored when
// asked; returns its pid once it has both, or -1 when it could not start.
// The caller reaps it.
inline pid_t StartSleepingTarget(bool ignoreTerm, const char* name) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        ::signal(SIGTERM, ignoreTerm ? SIG_IGN : SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::prctl(PR_SET_NAME, name, 0, 0, 0);
        if (::write(ready[1], "r", 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    const bool started = pid > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    return started ? pid : -1;
}

}  // namespace zvtest
