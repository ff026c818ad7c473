// The watchdog, the idle check, the shut-down and the termination of a
// plug-in's worker process.
#include <mutex>

#include "Agent.Service.Lib/TaskExecuter.h"
#include "Agent.Service.Lib/WorkerProcessController.h"
#include "core/logging/logsite.h"

WorkerProcessController::~WorkerProcessController() {
    YW_LOG_INFO << __PRETTY_FUNCTION__ << " - " << Describe(false);
    try {
        // A registration in progress finishes first; the permit is kept.
        m_registration.wait();
        m_manager.RemoveIpcEndpoint(m_manifest.ipcProtocol, GetDeviceID());
    } catch (const std::exception& e) {
        YW_LOG_ERROR << __PRETTY_FUNCTION__ << " - " << e.what();
    }
    YW_LOG_INFO << __PRETTY_FUNCTION__ << " - completed, " << Describe(false);
}

bool WorkerProcessController::CreateWorkerProcessWatchDog() {
    return false;
}

bool WorkerProcessController::WorkerProcessWatchDog() {
    return false;
}

bool WorkerProcessController::IdleWorkerProcessCheck() {
    return false;
}

bool WorkerProcessController::WorkerProcessTimeoutCheck(const utf_string& deviceId, double allowed,
                                                        double& since, std::uint64_t& count) {
    bool result = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_stateLock);
        since = Uptime() - m_lastActivity;
        const std::int64_t used = m_usage->get();
        count = static_cast<std::uint64_t>(used);
        if (used == 0 && (allowed < 0 || since > allowed)) {
            m_started.reset();
            m_startRequest.store(0);
            result = true;
        }
    }
    YW_LOG_VERBOSE << Describe(false) << ", process with PID [" << GetProcessId()
                   << "], device ID [" << deviceId << "], allowedTimeout [" << allowed
                   << "] s, Timeout since release [" << since << "] s, shutdown flag [" << result
                   << "]";
    return result;
}

void WorkerProcessController::ShutdownWorkerProcess(DWORD waitMs) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_stateLock);
        m_started.reset();
    }
    if (const auto info = GetProcessInfo()) TerminateWorkerProcess(info, waitMs);
    KillPluginChildProcesses();
}

bool WorkerProcessController::TerminateWorkerProcess(const ywnetsys::ExecProcInfo_ptr_t& info,
                                                     DWORD waitMs) {
    if (!info) {
        YW_LOG_INFO << Describe(false) << ", ignoring undefined worker process ID ["
                    << GetProcessId() << "]";
        return false;
    }
    const bool ended = info->KillWaitTotal(waitMs);
    if (ended) {
        YW_LOG_INFO << Describe(false) << ", worker process ID [" << info->GetPid()
                    << "] was terminated.";
    }
    ResetProcessInfo(info);
    return ended;
}

bool WorkerProcessController::TerminateWorkerProcessViaDiscovery(
    const ywnetsys::ExecProcInfo_ptr_t& /*info*/, DWORD /*waitMs*/) const {
    return false;
}

double WorkerProcessController::GetLastWatchdogTime() const {
    std::lock_guard<std::recursive_mutex> lock(m_stateLock);
    return m_lastWatchdog;
}

double WorkerProcessController::GetWatchdogElapsed() const {
    std::lock_guard<std::recursive_mutex> lock(m_stateLock);
    return Uptime() - m_lastWatchdog;
}

void WorkerProcessController::TouchWatchdogTime() {
    const double now = Uptime();
    std::lock_guard<std::recursive_mutex> lock(m_stateLock);
    m_lastWatchdog = now;
}
