#include "core/process/wait_pid.h"

#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "core/errors/ErrorText.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"
#include "core/threading/Stopwatch.h"

namespace ywCore {

namespace {

utf_string ProcEntryPath(zv::pid_t pid) {
    return "/proc/" + std::to_string(pid);
}

// The sleep between two polls. A length that no clock duration holds sleeps
// the longest one instead: a product that wrapped or turned negative would
// make the wait spin.
std::chrono::microseconds PollSleep(DWORD milliseconds) {
    using Micros = std::chrono::microseconds;
    constexpr std::uint64_t kLongestMs = static_cast<std::uint64_t>(Micros::max().count()) / 1000U;
    if (milliseconds > kLongestMs) return Micros::max();
    return Micros(static_cast<Micros::rep>(milliseconds * 1000U));
}

}  // namespace

std::pair<bool, int> wait_pid(zv::pid_t pid, DWORD totalMs, DWORD pollMs) {
    CountdownTimer_t countdown(totalMs);
    bool ended = false;
    int status = 0;
    se_exception_initializer guard;
    try {
        const utf_string path = ProcEntryPath(pid);
        const std::chrono::microseconds sleepLength = PollSleep(std::min(totalMs, pollMs));
        for (;;) {
            boost::system::error_code ec;
            boost::filesystem::status(path, ec);
            if (ec.value() == ENOENT) {
                ended = true;
                break;
            }
            if (ec) {
                status = ec.value();
                YW_LOG_WARN << "failed, pid [" << pid << "], " << zv::FormatErrorCodeMessage(ec);
                break;
            }
            if (countdown.GetRemainingMs(0) == 0) {
                status = static_cast<int>(WAIT_TIMEOUT);
                break;
            }
            std::this_thread::sleep_for(sleepLength);
        }
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) {
        ended = false;
        status = static_cast<int>(guard.GetLastErrorCode(0));
    }
    if (ended) {
        status = 0;
        YW_LOG_INFO << "process pid [" << pid << "] was terminated, elapsed ["
                    << countdown.GetElapsedSeconds() << "] sec(s)";
    } else {
        YW_LOG_INFO << "process pid [" << pid << "] was not terminated, elapsed ["
                    << countdown.GetElapsedSeconds() << "] sec(s)";
    }
    return {ended, status};
}

std::pair<bool, int> is_pid_running(zv::pid_t pid, bool logOutcome) {
    bool running = false;
    int status = 0;
    if (pid == ::getpid()) {
        running = true;
    } else {
        se_exception_initializer guard;
        try {
            boost::system::error_code ec;
            boost::filesystem::status(ProcEntryPath(pid), ec);
            running = !ec;
            if (ec) {
                status = ec.value();
                YW_LOG_WARN << "failed, pid [" << pid << "], error [" << status
                            << "] : " << std::strerror(status);
            }
        }
        YW_GUARD_CATCH(guard)
        if (guard.size() != 0) {
            running = false;
            status = static_cast<int>(guard.GetLastErrorCode(0));
        }
    }
    if (logOutcome) {
        YW_LOG_INFO << "pid [" << pid << "], returns [" << (running ? 1 : 0) << "], error code ["
                    << status << "]";
    }
    return {running, status};
}

}  // namespace ywCore
