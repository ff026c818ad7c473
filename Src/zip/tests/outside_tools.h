#pragma once
// Outside programs that check what the library writes (gzip, unzip, zip,
// python3, cmp) and build archives it must read. Each runs from an argument
// vector, never through a shell, with default signal handling; a test whose
// tool is missing skips and names it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/host/directories.h"

extern char** environ;

namespace ziptest {

// Skips the test when the program is not on PATH.
#define ZIPTEST_REQUIRE_TOOL(name)                                              \
    do {                                                                        \
        if (zv::directories::FindExecutableInPath(name).empty()) {              \
            GTEST_SKIP() << "outside tool [" << (name) << "] is not installed"; \
        }                                                                       \
    } while (false)

struct ToolRun {
    int exitCode = -1;   // -1 when it did not end normally
    std::string output;  // standard output and error together
};

// Runs the program (looked up in PATH) in `folder` (empty: the current
// one) and waits for it, at most a minute.
inline ToolRun RunTool(const std::vector<std::string>& args, const std::string& folder = "") {
    ToolRun run;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2 failed";
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    // The test binary blocks the signals its signal thread would take; the
    // tool starts with none blocked and default handling.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        ADD_FAILURE() << "cannot start " << args[0];
        return run;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd readable{pipeFds[0], POLLIN, 0};
        if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) == 0) {
            ADD_FAILURE() << args[0] << " did not end in time";
            ::kill(pid, SIGKILL);
            break;
        }
        const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        run.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    return run;
}

// Runs a python3 script with the arguments.
inline ToolRun RunPython(const std::string& script, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {"python3", "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv);
}

// Writes an archive with python3's zipfile: one entry per (name, content),
// deflated or stored.
inline ToolRun MakeArchiveWithPython(
    const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries,
    bool deflate = true) {
    std::vector<std::string> args = {path, deflate ? "deflate" : "store"};
    for (const auto& entry : entries) {
        args.push_back(entry.first);
        args.push_back(entry.second);
    }
    return RunPython(
        "import sys, zipfile\n"
        "mode = zipfile.ZIP_DEFLATED if sys.argv[2] == 'deflate' else zipfile.ZIP_STORED\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', mode) as z:\n"
        "    for name, data in zip(sys.argv[3::2], sys.argv[4::2]):\n"
        "        z.writestr(zipfile.ZipInfo(name), data.encode('utf-8', 'surrogateescape'),\n"
        "                   compress_type=mode)\n",
        args);
}

}  // namespace ziptest
