// An engine in miniature for the group guard's test: starts the guard,
// starts one job as the engine does (a shell leading its own process group,
// with a helper in the background and one in the foreground), lists its
// group with the guard or lists and unlists it, prints the guard's pid and
// the group, and waits to be killed.
//
// Usage: job_group_guard_helper MODE <grace ms>
//   listed, unlisted: the job's group is listed (and unlisted).
//   deaf: the job ignores SIGTERM (listed).
//   killed: the guard is killed before the job starts; the job's listing
//     notices (listed).
//   checked: the job is listed, then the guard is killed and a check made.
//   stalled: the guard is stopped and given more messages than its socket
//     holds before the job is listed; it is let go again afterwards.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "jobengine/exec/JobGroupGuard.h"

namespace {

// Until the process has ended (its pidfd readable).
void WaitEnded(pid_t pid) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
    if (pidfd < 0) return;
    pollfd entry{pidfd, POLLIN, 0};
    ::poll(&entry, 1, 10000);
    ::close(pidfd);
}

}  // namespace

int main(int argc, char** argv) {
    using JobEngine::JobGroupGuard;
    if (argc != 3) return 64;
    const std::string mode = argv[1];
    if (!JobGroupGuard::Start(std::chrono::milliseconds(std::atol(argv[2])))) return 1;
    const pid_t first = JobGroupGuard::Pid();
    if (mode == "killed") {
        ::kill(first, SIGKILL);
        WaitEnded(first);
    } else if (mode == "stalled") {
        ::kill(first, SIGSTOP);
        // A group that does not exist: its listing changes nothing.
        const pid_t none = 0x3ffffff0;
        for (int i = 0; i < 1000; ++i) {
            JobGroupGuard::Add(none);
            JobGroupGuard::Remove(none);
        }
    }
    const char* script =
        mode == "deaf" ? "trap '' TERM; sleep 300 & sleep 301" : "sleep 300 & sleep 301";
    const pid_t job = ::fork();
    if (job < 0) return 2;
    if (job == 0) {
        ::setpgid(0, 0);
        ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(job, job);
    JobGroupGuard::Add(job);
    if (mode == "unlisted") JobGroupGuard::Remove(job);
    if (mode == "stalled") ::kill(first, SIGCONT);
    if (mode == "checked") {
        ::kill(first, SIGKILL);
        WaitEnded(first);
        JobGroupGuard::Check();
    }
    std::printf("%d %d\n", static_cast<int>(JobGroupGuard::Pid()), static_cast<int>(job));
    std::fflush(stdout);
    for (;;) ::pause();
}
