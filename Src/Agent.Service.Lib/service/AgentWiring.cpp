// The works the agent state starts that belong to the layers above it: the
// local HTTP server switch, the self-upgrade, the registration follow-up,
// provisioning, maintenance and the pending CA update. They are members of
// the agent state, defined here where those layers are known, so that the
// state itself includes nothing above it.
#include <memory>

#include "Agent.Service.Lib/connections/ReqAmsRegistrationWork.h"
#include "Agent.Service.Lib/maintenance/MaintenanceWork.h"
#include "Agent.Service.Lib/provisioning/PendingCAUpdateWork.h"
#include "Agent.Service.Lib/provisioning/ProvisionWork.h"
#include "Agent.Service.Lib/service/HttpServerWork.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "Agent.Service.Lib/upgrade/UpgradeWork.h"
#include "core/logging/ScopeTracer.h"
#include "core/logging/logsite.h"
#include "core/threading/threadwork.h"

void TaskExecuter::CreateHttpServerWork() {
    YW_LOG_INFO << "was called";
    SubmitWork(std::make_shared<HttpServerWork>());
}

void TaskExecuter::CreateUpgradeWork() {
    YW_LOG_INFO << "was called";
    SubmitWork(std::make_shared<UpgradeWork>());
}

void TaskExecuter::CreatePostRegistrationWork() {
    YW_SCOPE_TRACE(ywCore::logger::info);
    SubmitWork(std::make_shared<PostRegistrationWork>());
}

std::shared_ptr<ProvisionWork> TaskExecuter::CreateProvisionWork(const FilterSessionFunc_t& filter,
                                                                 bool recreateCertificate) {
    std::lock_guard<std::mutex> lock(m_provisionLock);
    if (m_provisionWork &&
        ywCore::WaitForSingleEvent(m_provisionWork->GetCompletionEvent(), 0) != 0) {
        // Two works side by side would provision over one certificate store
        // and one configuration file: the request waits on the running one.
        YW_LOG_INFO << "provision work is already running, request joins it, recreate "
                       "certificate flag ["
                    << (recreateCertificate ? 1 : 0) << "]";
        return m_provisionWork;
    }
    const std::int64_t timeout = m_provisionTimeout_ms.load();
    YW_LOG_INFO << "recreate certificate flag [" << (recreateCertificate ? 1 : 0) << "], timeout ["
                << timeout << "]";
    // A negative period read from the configuration takes the default.
    auto work = std::make_shared<ProvisionWork>(
        filter, recreateCertificate, timeout < 0 ? 0 : static_cast<std::uint64_t>(timeout));
    if (m_provisionRunningMode) work->SetRunningModeForTests(m_provisionRunningMode);
    SubmitWork(work);
    m_provisionWork = work;
    return work;
}

void TaskExecuter::CreateMaintenanceWork() {
    MaintenanceWork::Make(m_scheduler,
                          [] { return TaskExecuter::instance()->MaintenancePeriod_s(); });
}

bool TaskExecuter::StartCAUpdateWork(const utf_string& caDeviceId) {
    YW_LOG_INFO << "CA device ID [" << caDeviceId << "]";
    const PendingCAUpdate_ptr_t store = GetPendingCAUpdate();
    if (caDeviceId.empty() || !store) return false;
    try {
        SubmitWork(std::make_shared<PendingCAUpdateWork>(store, caDeviceId));
    } catch (const ywCore::threadpool_shutdown_exception&) {
        // A stop has shut the pool down but not yet dropped the store; the
        // caller may be a websocket thread that must not see this.
        YW_LOG_WARN << "worker pool is stopped, CA update not started for device ID [" << caDeviceId
                    << "]";
        return false;
    }
    return true;
}
