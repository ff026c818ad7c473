#pragma once
// The peak memory of a running program as the memory tests read it: the
// peak resident size is reset to the resident size just before the work
// and read after it.
#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace programtest {

// The figure of the line "VmHWM:" or "VmRSS:" of /proc/<pid>/status, in
// bytes; 0 when unreadable.
inline std::uint64_t StatusBytes(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stoull(line.substr(field.size() + 1)) * 1024;
        }
    }
    return 0;
}

// Sets the peak to the resident size now; the resident size then.
inline std::uint64_t ResetPeak(pid_t pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    return StatusBytes(pid, "VmRSS");
}

}  // namespace programtest
