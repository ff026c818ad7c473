// Every fuzz target links this: the process functions that start a
// program end the run as a crash instead, so that no input can make a
// target run a program on the machine it fuzzes on (the targets keep
// programs out by their set-up; this makes a slip a finding, not a run).
// The sanitizers' own helpers start theirs with raw system calls.
#include <spawn.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void Refuse(const char* call) {
    const char* prefix = "fuzz target: refused to start a program (";
    (void)::write(2, prefix, std::strlen(prefix));
    (void)::write(2, call, std::strlen(call));
    (void)::write(2, ")\n", 2);
    std::abort();
}

}  // namespace

extern "C" {

pid_t fork(void) {
    Refuse("fork");
}

pid_t vfork(void) {
    Refuse("vfork");
}

int posix_spawn(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                char* const[], char* const[]) {
    Refuse("posix_spawn");
}

int posix_spawnp(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                 char* const[], char* const[]) {
    Refuse("posix_spawnp");
}

int system(const char*) {
    Refuse("system");
}

FILE* popen(const char*, const char*) {
    Refuse("popen");
}

}  // extern "C"
