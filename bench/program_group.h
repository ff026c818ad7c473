#pragma once
// Whole programs for the benchmarks: started in a process group of their
// own, so that ending the group ends whatever they started too, and the CPU
// time they used.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zvbench {

// Starts the program with the arguments in a process group of its own,
// reading `input` and writing to `output` (a file, made anew).
inline pid_t StartInGroup(const std::string& program, const std::vector<std::string>& args,
                          int input, const std::string& output) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (auto& a : argv) pointers.push_back(&a[0]);
    pointers.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(input, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    if (pid < 0) throw std::runtime_error("fork failed");
    ::setpgid(pid, pid);
    return pid;
}

// Waits up to `grace` for the process to end, then kills what is left of
// its group and reaps it.
inline void EndGroup(pid_t pid, std::chrono::milliseconds grace) {
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + grace;
    while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
}

// Runs the program to its end with no input; its exit status, -1 when a
// signal ended it.
inline int RunToEnd(const std::string& program, const std::vector<std::string>& args,
                    const std::string& output) {
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) throw std::runtime_error("cannot open /dev/null");
    const pid_t pid = StartInGroup(program, args, null, output);
    ::close(null);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// User and system CPU seconds of the process so far (by clock ticks); 0
// when its stat line cannot be read.
inline double CpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::string field;
    for (std::size_t i = close + 2; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += text[i];
        }
    }
    // utime and stime are the 14th and 15th fields of the whole line.
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return fields.size() > 12 ? (std::stod(fields[11]) + std::stod(fields[12])) / ticks : 0;
}

}  // namespace zvbench
