// Pending CA certificate updates of the agent state: applied by a work when
// a failing server certificate matches one.
#include "Agent.Service.Lib/state/PendingCAUpdate.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "core/logging/ScopeTracer.h"
#include "core/logging/logsite.h"
#include "core/threading/threadwork.h"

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

void TaskExecuter::OnCertificateVerificationFailure(
    const ywCertMgmt::certificateinfo& certificate) {
    YW_SCOPE_TRACE(ywCore::logger::verbose);
    const PendingCAUpdate_ptr_t store = GetPendingCAUpdate();
    if (!store) return;
    const utf_string caDeviceId = store->FindCAUpdate(certificate);
    if (!caDeviceId.empty()) {
        StartCAUpdateWork(caDeviceId);
    } else {
        YW_LOG_VERBOSE << "CA update does not exist for certificate: " << certificate.ToString();
    }
}

void TaskExecuter::SetPendingCAUpdateForTests(PendingCAUpdate_ptr_t store) {
    std::atomic_store(&m_pendingCAUpdate, std::move(store));
}
