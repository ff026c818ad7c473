#include "core/process/ResourceLimits.h"

#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "core/errors/ExceptionGuard.h"
#include "core/host/InputFile.h"
#include "core/logging/logsite.h"

namespace ywCore {

ResourceLimits::errno_data_t ResourceLimits::GetFilesLimit() {
    rlimit limits{0, 0};
    if (::getrlimit(RLIMIT_NOFILE, &limits) != 0) {
        const int error = errno;
        YW_LOG_WARN << "Failed to query file descriptor limits with error [" << error << "]";
        return {error, 0};
    }
    YW_LOG_INFO << "File descriptor current limit [" << limits.rlim_cur << "], maximum ["
                << limits.rlim_max << "]";
    return {0, limits.rlim_cur};
}

ResourceLimits::errno_data_t ResourceLimits::SetFilesLimit(resource_t requested) {
    std::int32_t error = 0;
    rlimit limits{0, 0};
    if (::getrlimit(RLIMIT_NOFILE, &limits) != 0) {
        error = errno;
        YW_LOG_WARN << "Failed to query file descriptor limits with error [" << error
                    << "], requested [" << requested << "]";
    } else {
        YW_LOG_INFO << "File descriptor current limit [" << limits.rlim_cur << "], maximum ["
                    << limits.rlim_max << "], requested [" << requested << "]";
        limits.rlim_cur = std::min(requested, limits.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &limits) != 0) {
            error = errno;
            YW_LOG_WARN << "Failed to set file descriptor limits with error [" << error
                        << "], requested current limit [" << limits.rlim_cur << "]";
        }
    }
    const errno_data_t now = GetFilesLimit();
    return {error, now.second};
}

ResourceLimits::errno_data_t ResourceLimits::GetVMemLimit() {
    rlimit limits{0, 0};
    if (::getrlimit(RLIMIT_AS, &limits) != 0) {
        const int error = errno;
        YW_LOG_WARN << "failed to query RLIMIT_AS : " << std::strerror(error);
        return {error, 0};
    }
    YW_LOG_INFO << "Virtual Memory limits : soft [" << limits.rlim_cur << "], hard ["
                << limits.rlim_max << "]";
    return {0, limits.rlim_cur};
}

ResourceLimits::errno_data_t ResourceLimits::SetVMemLimit(resource_t required) {
    std::int32_t error = 0;
    rlimit limits{0, 0};
    if (::getrlimit(RLIMIT_AS, &limits) != 0) {
        error = errno;
        YW_LOG_WARN << "failed to query RLIMIT_AS : " << std::strerror(error);
    } else {
        YW_LOG_VERBOSE << "processing RLIMIT_AS changes : soft [" << limits.rlim_cur << "], hard ["
                       << limits.rlim_max << "], required [" << required << "]";
        if (limits.rlim_cur >= required) {
            YW_LOG_INFO << "leaving process RLIMIT_AS limits unchanged.";
        } else {
            limits.rlim_cur = std::min(required, limits.rlim_max);
            YW_LOG_INFO << "attempting to change RLIMIT_AS to : soft [" << limits.rlim_cur
                        << "], hard [" << limits.rlim_max << "]";
            if (::setrlimit(RLIMIT_AS, &limits) == 0) {
                YW_LOG_INFO << "RLIMIT_AS changed successfully";
            } else {
                error = errno;
                YW_LOG_WARN << "failed to change RLIMIT_AS : " << std::strerror(error);
            }
        }
    }
    const errno_data_t now = GetVMemLimit();
    return {error, now.second};
}

std::size_t ResourceLimits::GetProcessMemory(const std::string& pid) {
    const std::string path = "/proc/" + pid + "/statm";
    InputFile statm(path);
    if (!statm.is_open()) {
        YW_LOG_ERROR << "failed to open [" << path << "]";
        return 0;
    }
    // 64-bit counts: a process that reserves a large address space (8 TiB of
    // pages and more) would otherwise make the first number unreadable and
    // the resident set read as 0.
    std::int64_t size = 0;
    std::int64_t resident = 0;
    std::int64_t shared = 0;
    // A number that cannot be read counts as 0.
    if (!(statm >> size)) size = 0;
    if (!(statm >> resident)) resident = 0;
    if (!(statm >> shared)) shared = 0;
    const std::int64_t pageSize = ::sysconf(_SC_PAGESIZE);
    const std::int64_t residentBytes = resident * pageSize;
    const std::int64_t sharedBytes = shared * pageSize;
    YW_LOG_INFO << "RES [" << residentBytes / 1024 << "Kb], SHM [" << sharedBytes / 1024
                << "Kb], PAGE_SIZE [" << pageSize / 1024 << "Kb]";
    return static_cast<std::size_t>(residentBytes);
}

std::size_t ResourceLimits::GetProcessMemory(zv::pid_t pid) {
    return GetProcessMemory(std::to_string(pid));
}

std::size_t ResourceLimits::GetProcessMemory() {
    return GetProcessMemory(::getpid());
}

ResourceLimits::errno_data_t ResourceLimits::GetProcessFdNum(const std::string& pid) {
    std::uint64_t count = 0;
    se_exception_initializer guard;
    try {
        const std::string path = "/proc/" + pid + "/fd/";
        boost::filesystem::directory_iterator it(path);
        count =
            static_cast<std::uint64_t>(std::distance(it, boost::filesystem::directory_iterator()));
        YW_LOG_VERBOSE << "Process [" << path << "], file descriptor count [" << count << "]";
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) return {static_cast<std::int32_t>(guard.GetLastErrorCode(0)), 0};
    return {0, count};
}

ResourceLimits::errno_data_t ResourceLimits::GetProcessFdNum(zv::pid_t pid) {
    return GetProcessFdNum(std::to_string(pid));
}

ResourceLimits::errno_data_t ResourceLimits::GetProcessFdNum() {
    return GetProcessFdNum(::getpid());
}

}  // namespace ywCore
