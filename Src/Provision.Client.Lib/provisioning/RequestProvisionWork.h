#pragma once
// The agent's request to be provisioned: once a provisioning client is
// connected, RequestProvisionWork sends the task "request_agent_provision"
// to the server's "dgsh_ProvisionTask" handler over the executer's task
// manager and checks that the server acknowledged it with a result named
// "ProvisionResult". Without that acknowledgement the provisioning run ends
// as failed; the provisioning itself comes with the server's own tasks.
#include <cstdint>

#include "AsyncRpcCommon/queues/SessionEntry.h"
#include "AsyncRpcCommon/tasks/SendTaskCallback.h"
#include "AsyncRpcCommon/tasks/SimpleSendTask.h"
#include "Provision.Client.Lib/provisioning/IProvisionAttempt.h"
#include "core/base/types.h"
#include "core/threading/AtomicCounter.h"
#include "core/threading/threadwork.h"

namespace ProvisionClientLib {

using AutoAtomicCounter_sp_t = ywCore::AutoAtomicCounter_t;

class RequestProvisionCallback : public ywAsyncRpcCommon::SimpleCallbackBase {
public:
    static constexpr const char* kTargetHandler = "dgsh_ProvisionTask";

    RequestProvisionCallback(ywAsyncRpcCommon::TaskManager* taskManager,
                             const utf_string& deviceId);
    ~RequestProvisionCallback() override;
};

class RequestProvisionWork : public ywAsyncRpcCommon::CommonTaskBase, public ywCore::threadwork {
public:
    static constexpr const char* kRequestName = "request_agent_provision";
    static constexpr const char* kExpectedResult = "ProvisionResult";
    // The least time each wait of the request gets, whatever is left of the
    // request's time-out.
    static constexpr DWORD kMinWaitMs = 5000;

    // Holds one count of the counter for as long as the work exists. A
    // request the server did not acknowledge is reported to the attempt.
    RequestProvisionWork(ywAsyncRpcCommon::ISendTaskCallback_ptr_t callback,
                         const AutoAtomicCounter_sp_t& counter, DWORD timeoutMs,
                         ProvisionAttempt_wptr_t attempt);
    ~RequestProvisionWork() override;

    // The shutdown event of the pool that runs the work.
    ywCore::event_handle_t GetShutdownEvent() override;
    // Sends the request, waits for its delivery and then its completion,
    // each within what is left of the time-out but at least kMinWaitMs,
    // and checks the results; never throws. A failure of the request is
    // logged and signals nothing; a request answered without the expected
    // result ends the provisioning run with all bits set.
    void execute() override;
    // Marks the expected result when the result carries no error and its
    // data is named "ProvisionResult" in any letter case.
    void ProcessResult(ywAsyncRpcCommon::SessionResult_t& result);

    bool ExpectedResultReceived() const { return m_expectedResult; }
    // What is left of a countdown, but at least kMinWaitMs.
    static DWORD BoundedWait_ms(DWORD remainingMs);

private:
    bool m_expectedResult = false;
    const DWORD m_timeoutMs;
    AutoAtomicCounter_sp_t m_counter;
    const ProvisionAttempt_wptr_t m_attempt;
};

}  // namespace ProvisionClientLib
