#include "core/threading/WaitProvider.h"

#include <time.h>

#include <sstream>

#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "core/threading/Stopwatch.h"

namespace ywCore {

WaitProvider::return_t WaitProvider::Wait(DWORD count, event_handle_t* handles, DWORD timeoutMs,
                                          bool lastIsShutdown) {
    YW_LOG_VERBOSE << "WaitForMultipleObjects, count [" << count << "], max [" << timeoutMs
                   << "] ms";
    const BestResStopwatch stopwatch(true);
    const DWORD r = WaitForMultipleEvents(count, handles, false, timeoutMs);
    waitCode = r;

    if (lastIsShutdown && count > 0 && r == count - 1) {
        if (throwPolicy == throw_on_failure_and_shutdown) {
            std::ostringstream text;
            text << "shutdown signalled in [" << callerName << "], elapsed [" << stopwatch.Elapsed()
                 << "] of [" << timeoutMs << "] ms";
            YW_LOG_WARN << text.str();
            throw w32_exception(text.str(), 9);
        }
        YW_LOG_INFO << "shutdown signalled in [" << callerName << "], elapsed ["
                    << stopwatch.Elapsed() << "] of [" << timeoutMs << "] ms";
        return shutdown;
    }
    // An index below count; with no handles nothing can have been signalled.
    if (r < count) {
        signalledObject = r;
        YW_LOG_INFO << "[" << callerName << "], wait returns [" << r << "], signalled object [" << r
                    << "], elapsed [" << stopwatch.Elapsed() << "] of [" << timeoutMs << "] ms";
        return signalled;
    }
    if (r == WAIT_TIMEOUT) {
        YW_LOG_INFO << "timeout in [" << callerName << "], elapsed [" << stopwatch.Elapsed()
                    << "] of [" << timeoutMs << "] ms";
        return timeout;
    }
    std::ostringstream text;
    text << "[" << callerName << "], failed to wait [" << timeoutMs << "] ms, wait code [" << r
         << "/" << GetErrorMessage(r) << "], elapsed [" << stopwatch.Elapsed() << "] sec(s)";
    YW_LOG_ERROR << text.str();
    if (throwPolicy == throw_on_failure || throwPolicy == throw_on_failure_and_shutdown) {
        throw w32_exception(text.str(), r);
    }
    return failed;
}

void WaitProvider::SleepImpl(DWORD ms) {
    YW_LOG_VERBOSE << "uninterruptible sleep for [" << ms << "] ms";
    if (ms > 0) {
        timespec duration{};
        duration.tv_sec = static_cast<time_t>(ms / 1000);
        duration.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
        // One sleep: a signal handler that runs on this thread ends it early.
        ::nanosleep(&duration, nullptr);
    }
    waitCode = 0;
}

}  // namespace ywCore
