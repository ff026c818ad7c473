// A child program for the process tests.
//   netsys_child_probe report <file>   writes what it inherited to <file>
//   netsys_child_probe ignore-term     ignores SIGTERM, writes "ready" to
//                                      standard output, then waits for ever
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// "fds 0 1 2": the open descriptors, without the one the listing uses.
std::string OpenDescriptors() {
    std::set<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return "fds ?";
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own) fds.insert(fd);
    }
    ::closedir(dir);
    std::ostringstream out;
    out << "fds";
    for (const int fd : fds) out << " " << fd;
    return out.str();
}

std::string Link(const char* path) {
    char target[4096];
    const ssize_t n = ::readlink(path, target, sizeof(target) - 1);
    if (n < 0) return "?";
    return std::string(target, static_cast<std::size_t>(n));
}

// The SigBlk and SigIgn lines of the process status.
std::string SignalLines() {
    std::ifstream status("/proc/self/status");
    std::string line;
    std::string found;
    while (std::getline(status, line)) {
        if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) found += line + "\n";
    }
    return found;
}

int Report(const char* file) {
    // Gather everything before the report file is opened.
    std::ostringstream out;
    out << OpenDescriptors() << "\n";
    out << SignalLines();
    out << "stdin " << Link("/proc/self/fd/0") << "\n";
    char cwd[4096];
    out << "cwd " << (::getcwd(cwd, sizeof(cwd)) ? cwd : "?") << "\n";
    out << "euid " << ::geteuid() << "\n";
    out << "ruid " << ::getuid() << "\n";
    out << "pid " << ::getpid() << "\n";
    out << "sid " << ::getsid(0) << "\n";
    const char* variable = ::getenv("ZV_PROBE_VARIABLE");
    out << "env " << (variable ? variable : "<unset>") << "\n";
    // Written to a temporary name first, so that a reader never sees half a
    // report.
    const std::string temporary = std::string(file) + ".part";
    {
        std::ofstream report(temporary);
        report << out.str();
        if (!report) return 1;
    }
    return ::rename(temporary.c_str(), file) == 0 ? 0 : 1;
}

int IgnoreTerm() {
    ::signal(SIGTERM, SIG_IGN);
    const char ready[] = "ready\n";
    if (::write(STDOUT_FILENO, ready, sizeof(ready) - 1) < 0) return 1;
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && ::strcmp(argv[1], "report") == 0) return Report(argv[2]);
    if (argc >= 2 && ::strcmp(argv[1], "ignore-term") == 0) return IgnoreTerm();
    ::fprintf(stderr, "usage: %s report <file> | ignore-term\n", argv[0]);
    return 64;
}
