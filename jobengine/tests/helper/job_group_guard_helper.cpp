// An engine in miniature for the group guard's test: starts the guard,
// starts one job as the engine does (a shell leading its own process group,
// with a helper in the background and one in the foreground), lists its
// group with the guard or lists and unlists it, prints the guard's pid and
// the group, and waits to be killed.
//
// Usage: job_group_guard_helper listed|unlisted|deaf <grace ms>
//   deaf: the job ignores SIGTERM (listed).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "jobengine/exec/JobGroupGuard.h"

int main(int argc, char** argv) {
    if (argc != 3) return 64;
    const std::string mode = argv[1];
    if (!JobEngine::JobGroupGuard::Start(std::chrono::milliseconds(std::atol(argv[2])))) return 1;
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
    JobEngine::JobGroupGuard::Add(job);
    if (mode == "unlisted") JobEngine::JobGroupGuard::Remove(job);
    std::printf("%d %d\n", static_cast<int>(JobEngine::JobGroupGuard::Pid()),
                static_cast<int>(job));
    std::fflush(stdout);
    for (;;) ::pause();
}
