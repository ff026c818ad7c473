#include "Agent.Service.Lib/maintenance/MaintenanceWork.h"

#include <unistd.h>

#include <cmath>
#include <memory>
#include <mutex>

#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"
#include "core/process/ResourceLimits.h"

namespace {

std::mutex& ProcessIdLock() {
    static std::mutex lock;
    return lock;
}

std::string& ProcessIdOverride() {
    static std::string pid;
    return pid;
}

// A period read from the configuration may be anything a real can hold; one
// that cannot be a delay takes the default instead of firing at once.
double UsableDelay(double seconds) {
    return std::isnan(seconds) || seconds < 0 ? MaintenanceWork::kDefaultDelaySeconds : seconds;
}

}  // namespace

bool MaintenanceWork::Make(ywCore::ICommandScheduler& scheduler, func_delay_s_t delay) {
    const double delaySeconds = UsableDelay(delay());
    YW_LOG_VERBOSE << "delay [" << delaySeconds << "] sec(s)";
    if (!scheduler.GetThreadpool().IsStarted()) {
        YW_LOG_INFO << "failed: scheduler was stopped";
        return false;
    }
    const utf_string name =
        scheduler.AddAfter(std::make_shared<MaintenanceWork>(std::move(delay)), delaySeconds);
    YW_LOG_INFO << "scheduled task [" << name << "], delay [" << delaySeconds << "] sec(s)";
    return true;
}

MaintenanceWork::MaintenanceWork(func_delay_s_t delay)
    : threadwork("MaintenanceWork"), m_delay(std::move(delay)) {
    YW_LOG_VERBOSE << "current delay [" << m_delay() << "] sec(s)";
}

void MaintenanceWork::execute() {
    YW_LOG_VERBOSE << "called";
    ywCore::IThreadpool* pool = nullptr;
    se_exception_initializer guard;
    try {
        pool = &GetThreadpoolRef();
        if (pool->IsStarted()) {
            TaskExecuter::instance()->MaintenanceImpl(pool->GetShutdownEvent());
        } else {
            YW_LOG_INFO << "threadpool is not alive.";
        }
    }
    YW_GUARD_CATCH(guard)
    ywCore::ICommandScheduler* scheduler = pool ? pool->GetScheduler() : nullptr;
    if (scheduler) {
        Make(*scheduler, m_delay);
    } else {
        YW_LOG_WARN << "failed to reschedule: invalid scheduler pointer.";
    }
    SetCompleted();
}

void MemoryWatcher::PerformMaintenance(std::size_t limit,
                                       const ywCore::event_handle_t& shutdownEvent) {
    YW_LOG_INFO << "maximum memory [" << limit << "]";
    se_exception_initializer guard;
    try {
        const std::size_t used = GetUsedMemory();
        if (limit < used) RestartService(limit, used, shutdownEvent);
    }
    YW_GUARD_CATCH(guard)
}

std::size_t MemoryWatcher::GetUsedMemory() {
    std::string pid;
    {
        std::lock_guard<std::mutex> lock(ProcessIdLock());
        pid = ProcessIdOverride();
    }
    if (pid.empty()) pid = std::to_string(::getpid());
    const auto descriptors = ywCore::ResourceLimits::GetProcessFdNum(pid);
    if (descriptors.first == 0) {
        YW_LOG_INFO << "file descriptors count [" << descriptors.second << "]";
    }
    return ywCore::ResourceLimits::GetProcessMemory(pid);
}

void MemoryWatcher::RestartService(std::size_t limit, std::size_t used,
                                   const ywCore::event_handle_t& shutdownEvent) {
    TaskExecuter* executer = TaskExecuter::instance();
    if (executer->IsInteractive()) {
        YW_LOG_INFO << "Agent is running in interactive mode, restart request was ignored, "
                       "memory usage ["
                    << used << "], maximum allowed amount [" << limit << "]";
        return;
    }
    const utf_string reason = "memory usage [" + std::to_string(used) +
                              "] exceeds maximum allowed amount [" + std::to_string(limit) + "]";
    executer->RestartService(reason, shutdownEvent);
}

void MemoryWatcher::SetProcessIdForTests(const std::string& pid) {
    std::lock_guard<std::mutex> lock(ProcessIdLock());
    ProcessIdOverride() = pid;
}
