#include "Agent.Service.Lib/service/AgentExit.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "Agent.Service.Lib/service/AgentRpcService.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logger.h"

ProvisionClientLib::CExitCleanerManager& ProcessExitCleanerManager() {
    // Never destroyed: cleaners must stay reachable from a signal-handling
    // thread while static destruction runs.
    static auto* manager = new ProvisionClientLib::CExitCleanerManager();
    return *manager;
}

ywCore::manualresetevent& ProcessStopEvent() {
    static auto* event = new ywCore::manualresetevent(false);
    return *event;
}

std::atomic<bool>& ProcessTerminating() {
    static std::atomic<bool> terminating{false};
    return terminating;
}

void ExitCleanup() {
    ProcessExitCleanerManager().RemoveAll(false);
    ywCore::logger::instance()->flush();
}

void AgentStopExitCleaner::clean() {
    if (m_done.exchange(true)) return;
    AgentRpcService::instance()->SelfStop();
}

AgentStopExitCleaner::~AgentStopExitCleaner() {
    se_exception_initializer guard;
    try {
        clean();
    }
    YW_GUARD_CATCH(guard)
}

void StartExitWatchdog(unsigned delayMs) {
    std::thread([delayMs] {
        timespec left{static_cast<time_t>(delayMs / 1000),
                      static_cast<long>(delayMs % 1000) * 1000000L};
        while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        ::_exit(1);
    }).detach();
}
