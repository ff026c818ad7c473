// The parent of two processes, for the tests of a program that may only act
// on its siblings: it starts a target that sleeps until a signal ends it,
// then runs the program with the given arguments, every "{target}" in them
// replaced by the target's pid, and reaps both as they end.
//
//   sibling_parent_helper <obey|trapterm> <target name> <program> [args...]
//
// obey: the target ends on SIGTERM; trapterm: it ignores SIGTERM. The target
// names itself (the name the process table shows) as given.
//
// Once the program has ended it writes to standard output one line
//   "helper: target <pid> <how> program <exit code> elapsed <ms>"
// where <how> is "signal <n>" or "exit <n>" when the target ended while the
// program ran, or "alive" (it is then killed and reaped), and exits with the
// program's exit code (127 when it could not be started).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sleeping_target.h"

namespace {

void ClearSignalMask() {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

std::string How(int status) {
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <obey|trapterm> <target name> <program> [args...]\n",
                     argv[0]);
        return 2;
    }
    const pid_t target =
        zvtest::StartSleepingTarget(std::strcmp(argv[1], "trapterm") == 0, argv[2]);
    if (target < 0) return 2;
    const std::string targetText = std::to_string(target);
    std::vector<std::string> args;
    for (int i = 3; i < argc; ++i) {
        std::string arg = argv[i];
        for (auto at = arg.find("{target}"); at != std::string::npos; at = arg.find("{target}")) {
            arg.replace(at, std::strlen("{target}"), targetText);
        }
        args.push_back(arg);
    }
    std::vector<char*> pointers;
    for (auto& arg : args) pointers.push_back(&arg[0]);
    pointers.push_back(nullptr);

    const auto start = std::chrono::steady_clock::now();
    const pid_t program = ::fork();
    if (program == 0) {
        ClearSignalMask();
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    std::string how = "alive";
    int programStatus = 0;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(-1, &status, 0);
        if (done < 0) break;
        if (done == target) how = How(status);
        if (done == program) {
            programStatus = status;
            break;
        }
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    if (how == "alive") {
        ::kill(target, SIGKILL);
        int status = 0;
        ::waitpid(target, &status, 0);
    }
    const int code = WIFEXITED(programStatus) ? WEXITSTATUS(programStatus) : 128;
    std::printf("helper: target %d %s program %d elapsed %lld\n", static_cast<int>(target),
                how.c_str(), code, static_cast<long long>(elapsed));
    return code;
}
