// Preloaded into the agent programs that the program tests run, so that a
// test run leaves nothing on the machine: the system log entries go to the
// file named by ZV_TEST_SYSLOG (dropped without it), and the shared memory
// of the performance counters, which outlives the processes by design, gets
// the name prefix ZV_TEST_SHM_PREFIX, so that each test has counters of its
// own and removes them afterwards.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Record(int priority, const char* format, va_list args) {
    const char* path = std::getenv("ZV_TEST_SYSLOG");
    if (!path || !*path) return;
    char text[8192];
    std::vsnprintf(text, sizeof(text), format, args);
    char line[8300];
    const int n = std::snprintf(line, sizeof(line), "%d %s\n", priority, text);
    if (n <= 0) return;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const size_t size =
        static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1;
    if (::write(fd, line, size) < 0) {
        // Nothing to do: the entry is lost like one the system log drops.
    }
    ::close(fd);
}

// The counters' names carry the prefix; every other name stays.
std::string Redirected(const char* name) {
    const char* prefix = std::getenv("ZV_TEST_SHM_PREFIX");
    const char* bare = name[0] == '/' ? name + 1 : name;
    if (!prefix || !*prefix || std::strncmp(bare, "Zorvik.PerfMon", 14) != 0) return name;
    return std::string("/") + prefix + bare;
}

template <class F>
F Next(const char* symbol) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, symbol));
}

}  // namespace

extern "C" {

void openlog(const char*, int, int) {}
void closelog() {}

void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Record(priority, format, args);
    va_end(args);
}

void __syslog_chk(int priority, int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Record(priority, format, args);
    va_end(args);
}

void vsyslog(int priority, const char* format, va_list args) {
    Record(priority, format, args);
}

void __vsyslog_chk(int priority, int, const char* format, va_list args) {
    Record(priority, format, args);
}

int shm_open(const char* name, int flags, mode_t mode) {
    static auto real = Next<int (*)(const char*, int, mode_t)>("shm_open");
    return real(Redirected(name).c_str(), flags, mode);
}

int shm_unlink(const char* name) {
    static auto real = Next<int (*)(const char*)>("shm_unlink");
    return real(Redirected(name).c_str());
}

}  // extern "C"
