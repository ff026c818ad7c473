#pragma once
// The open-descriptor and address-space limits of the running process, and
// the resident memory and descriptor count of any process from "/proc/".
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "core/base/ProcessId.h"

namespace ywCore {

class ResourceLimits {
public:
    // Descriptors or bytes; RLIM_INFINITY (all bits set) means unlimited.
    using resource_t = rlim_t;
    // (0 or the error number, a soft limit or a count).
    using errno_data_t = std::pair<std::int32_t, std::uint64_t>;

    static errno_data_t GetFilesLimit();
    // Sets the soft descriptor limit to the request, capped by the hard
    // limit (lower requests lower it); returns the soft limit read afterwards.
    static errno_data_t SetFilesLimit(resource_t requested);
    static errno_data_t GetVMemLimit();
    // Raises the soft address-space limit to the requirement, capped by the
    // hard limit; never lowers it. Returns the soft limit read afterwards.
    static errno_data_t SetVMemLimit(resource_t required);

    // Resident memory in bytes from "/proc/<pid>/statm"; 0 when the file
    // cannot be opened. The text is put into the path as it is.
    static std::size_t GetProcessMemory(const std::string& pid);
    static std::size_t GetProcessMemory(zv::pid_t pid);
    static std::size_t GetProcessMemory();

    // Entries of "/proc/<pid>/fd/": (0, count), or (guard code, 0).
    static errno_data_t GetProcessFdNum(const std::string& pid);
    static errno_data_t GetProcessFdNum(zv::pid_t pid);
    static errno_data_t GetProcessFdNum();
};

}  // namespace ywCore
