#include "Agent.Service.Lib/provisioning/ProvisionWork.h"

#include <iomanip>
#include <utility>

#include "Agent.Service.Lib/provisioning/AgentProvisioner.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"
#include "core/threading/IThreadpool.h"
#include "core/threading/Stopwatch.h"

namespace {

// RunProvision's wait time: no limit.
constexpr DWORD kNoWaitLimit = INFINITE;

}  // namespace

ProvisionWork::ProvisionWork(const FilterSessionFunc_t& filter, bool recreateCert,
                             std::uint64_t timeout)
    : threadwork("ProvisionWork"),
      m_filter(filter),
      m_recreateCert(recreateCert),
      m_timeout(timeout == 0 ? kDefaultTimeout_ms : timeout) {
    m_lastResult.code = -1;
}

ProvisionWork::ProvisionResult_t ProvisionWork::GetLastResult() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_lastResult;
}

void ProvisionWork::SetLastResult(ProvisionResult_t result) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_lastResult.code = result.code;
    m_lastResult.message = std::move(result.message);
}

ProvisionWork::ProvisionResult_t ProvisionWork::RunAttempt(
    const ywCore::event_handle_t& shutdownEvent) {
    TaskExecuter* executer = TaskExecuter::instance();
    {
        // Before the first provisioning there is no agent certificate, and
        // making one is what provisioning is for: a failed check must not
        // keep the attempt from running.
        se_exception_initializer guard;
        try {
            executer->CheckCertificate(true);
        }
        YW_GUARD_CATCH(guard)
        if (guard.size() != 0) {
            YW_LOG_WARN << "agent certificate check failed: " << guard.GetErrorText();
        }
    }

    ProvisionClientLib::ConnectionInfo_t target;
    executer->GetConnectionController().TryGetBestConnectionInfo(target);
    AgentProvisioner provisioner(false);
    const bool httpServer = executer->IsHttpServer();
    const long webSocketsPriority = static_cast<long>(
        executer->GetConnectionController().GetConfiguration().webSocketsPriority);
    return provisioner.RunProvision(
        target, executer->DeviceID(), kNoWaitLimit, static_cast<DWORD>(m_timeout), m_recreateCert,
        shutdownEvent, httpServer, executer->GetProxyInfo(), false, executer->ProvisionId(),
        !httpServer, static_cast<long>(executer->GetHttpServerPort()), executer->GetSharedSecret(),
        ProvisionClientLib::CmdLineProvisioner::pre_provision_cb_t(), webSocketsPriority);
}

void ProvisionWork::execute() {
    ywCore::IThreadpool& pool = GetThreadpoolRef();
    while (pool.IsStarted()) {
        const ywCore::CountdownTimer_t countdown(static_cast<DWORD>(m_timeout));
        ywCore::event_handle_t shutdownEvent = pool.GetShutdownEvent();
        ProvisionResult_t result;
        {
            // An attempt that throws is a failed attempt like any other: the
            // work retries it after the period instead of ending for good.
            se_exception_initializer guard;
            try {
                result = RunAttempt(shutdownEvent);
            }
            YW_GUARD_CATCH(guard)
            if (guard.size() != 0) {
                result.code = static_cast<std::int64_t>(guard.GetErrorCode(0));
                result.message = guard.GetMessageText();
            }
        }
        const std::int64_t code = result.code;
        SetLastResult(std::move(result));
        if (code == 0) {
            if (m_runningMode) {
                m_runningMode(m_filter);
            } else {
                TaskExecuter::instance()->SetAgentRunningMode(m_filter);
            }
            break;
        }
        const DWORD remaining = countdown.GetRemainingMs(0);
        YW_LOG_INFO << "Provision failed with error code [0x" << std::hex
                    << static_cast<DWORD>(code) << std::dec << "]. Next attempt will be made in ["
                    << remaining << "] ms.";
        // A shutdown event that only this work still holds can never be
        // signalled: waiting on it would only delay the loop test.
        if (remaining != 0 && shutdownEvent.use_count() > 1) {
            ywCore::WaitForSingleEvent(shutdownEvent, remaining);
        }
    }
    YW_LOG_INFO << "work was completed, exiting.";
}
