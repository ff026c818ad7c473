// Pending CA certificate updates of the agent state: applied by a work when
// a failing server certificate matches one (the work is started with the
// service's wiring).
#include "Agent.Service.Lib/state/PendingCAUpdate.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "core/logging/ScopeTracer.h"
#include "core/logging/logsite.h"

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
