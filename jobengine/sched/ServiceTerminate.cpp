#include "jobengine/sched/ServiceTerminate.h"

#include <atomic>

#include "core/logging/logsite.h"

namespace JobEngine {

namespace {

std::atomic<std::uint64_t> g_terminateCalls{0};
std::atomic<bool> g_lastTerminateWait{false};

}  // namespace

void JobEngineService::Terminate(bool wait) {
    YW_LOG_ERROR << "Terminating job engine due to previous errors, delay [" << (wait ? 10 : 0)
                 << "] sec(s)";
    g_lastTerminateWait = wait;
    ++g_terminateCalls;
}

std::uint64_t JobEngineService::TerminateCalls() {
    return g_terminateCalls;
}

bool JobEngineService::LastTerminateWait() {
    return g_lastTerminateWait;
}

}  // namespace JobEngine
