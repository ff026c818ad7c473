#include "Agent.Service.Lib/interim/MaintenanceWork.h"

#include <memory>

#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"

bool MaintenanceWork::Make(ywCore::ICommandScheduler& scheduler, func_delay_s_t delay) {
    const double delaySeconds = delay();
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
            YW_LOG_INFO << "maintenance pass is not built yet";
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
