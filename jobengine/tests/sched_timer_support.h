#pragma once
// The scheduler timer as the kernel shows it: the process's timer
// descriptors (timerfd) and what is left of the first one's time.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace schedtest {

// The timerfd descriptors of the process.
inline std::vector<int> TimerFds() {
    std::vector<int> fds;
    for (int fd = 0; fd < 1024; ++fd) {
        char target[64];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof(target));
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == "anon_inode:[timerfd]") {
            fds.push_back(fd);
        }
    }
    return fds;
}

// What is left of the first one's time; zero when it is disarmed, negative
// when there is none.
inline std::chrono::nanoseconds TimerRemaining() {
    const std::vector<int> fds = TimerFds();
    if (fds.empty()) return std::chrono::nanoseconds(-1);
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(fds.front()));
    for (std::string line; std::getline(in, line);) {
        long long secs = 0;
        long long nanos = 0;
        if (std::sscanf(line.c_str(), "it_value: (%lld, %lld)", &secs, &nanos) == 2) {
            return std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos);
        }
    }
    return std::chrono::nanoseconds(-1);
}

}  // namespace schedtest
