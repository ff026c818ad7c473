#include "Provision.Client.Lib/provisioning/RequestProvisionWork.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "AsyncRpcCommon/data/DataConversion.h"
#include "AsyncRpcCommon/data/DataCreator.h"
#include "AsyncRpcCommon/tasks/SendTaskData.h"
#include "AsyncRpcCommon/tasks/SendTaskScope.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "AsyncRpcCommon/tasks/TaskRecords.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"
#include "core/text/lessiPred.h"
#include "core/threading/IThreadpool.h"
#include "core/threading/Stopwatch.h"

namespace ProvisionClientLib {

RequestProvisionCallback::RequestProvisionCallback(ywAsyncRpcCommon::TaskManager* taskManager,
                                                   const utf_string& deviceId)
    : SimpleCallbackBase(taskManager, deviceId, kTargetHandler) {
    YW_LOG_VERBOSE << "deviceID [" << deviceId << "], handler [" << kTargetHandler << "]";
}

RequestProvisionCallback::~RequestProvisionCallback() = default;

RequestProvisionWork::RequestProvisionWork(ywAsyncRpcCommon::ISendTaskCallback_ptr_t callback,
                                           const AutoAtomicCounter_sp_t& counter, DWORD timeoutMs,
                                           ProvisionAttempt_wptr_t attempt)
    : CommonTaskBase(callback),
      threadwork("RequestProvisionWork"),
      m_timeoutMs(timeoutMs),
      m_counter(counter),
      m_attempt(std::move(attempt)) {
    YW_LOG_VERBOSE << "deviceID [" << CallbackDeviceId() << "], counter [" << m_counter.Count()
                   << "]";
}

RequestProvisionWork::~RequestProvisionWork() {
    m_counter.Release();
}

ywCore::event_handle_t RequestProvisionWork::GetShutdownEvent() {
    return GetThreadpoolRef().GetShutdownEvent();
}

DWORD RequestProvisionWork::BoundedWait_ms(DWORD remainingMs) {
    return std::max(remainingMs, kMinWaitMs);
}

void RequestProvisionWork::execute() {
    se_exception_initializer guard;
    const ywCore::CountdownTimer_t countdown(m_timeoutMs);
    YW_LOG_INFO << "starting RequestProvision task, counter [" << m_counter.Count()
                << "], timeout [" << countdown.GetRemainingSeconds(0.0) << "] second(s)";
    try {
        ywAsyncRpcCommon::DefaultDataCreator creator;
        const auto data = ywAsyncRpcCommon::PropertyMapToData(
            creator, ywAsyncRpcCommon::CPropertyMap(), true, kRequestName,
            ywAsyncRpcCommon::CPropertyMap(), false);
        const ywAsyncRpcCommon::SendTaskScope scope(GetCallback());
        const utf_string& taskId = scope.GetTaskId();
        scope.GetTaskManager()->Send(taskId, data, ywAsyncRpcCommon::TaskManager::rtCreate);
        YW_LOG_VERBOSE << "Request send initiated, waiting for send completion.";
        // Bounded like the completion: a send that a vanished hub never
        // takes must not keep the work, and with it WaitProvisionWork, for
        // ever.
        Wait(GetCallback()->GetSentCompletedEvent(), BoundedWait_ms(countdown.GetRemainingMs(0)),
             taskId, true);
        YW_LOG_VERBOSE << "Send completed, waiting for task completion.";
        Wait(GetCallback()->GetTaskCompletedEvent(), BoundedWait_ms(countdown.GetRemainingMs(0)),
             taskId, true);
        YW_LOG_VERBOSE << "Response received";
        ywAsyncRpcCommon::SessionResults_t results;
        const std::size_t count = scope.GetTask()->GetData().GetReceivedResults(results, true);
        YW_LOG_INFO << "RequestProvision task completed, received results [" << count
                    << "], counter [" << m_counter.Count() << "], elapsed ["
                    << countdown.GetElapsedSeconds() << "] second(s)";
        for (auto& result : results) ProcessResult(result);
        if (!m_expectedResult) {
            YW_LOG_INFO << "RequestProvision did not receive expected result, task failed";
            if (const std::shared_ptr<IProvisionAttempt> attempt = m_attempt.lock()) {
                attempt->SignalProvisionEvent(static_cast<DWORD>(-1),
                                              ywAsyncRpcCommon::param_map_t(), ProvisionFiles_t());
            } else {
                YW_LOG_WARN << "no provisioning executer, failure not reported";
            }
        } else {
            YW_LOG_INFO << "RequestProvision task succeeded";
        }
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) {
        std::ostringstream code;
        code << std::hex << guard.GetErrorCode();
        YW_LOG_ERROR << "exception. Error code: 0x" << code.str() << " - " << guard.GetErrorText();
    }
}

void RequestProvisionWork::ProcessResult(ywAsyncRpcCommon::SessionResult_t& result) {
    if (result.GetErrorCode() != 0) {
        YW_LOG_WARN << "received result error [" << result.GetErrorCode() << "]";
        return;
    }
    const auto entry = result.GetEntry();
    const auto data = entry ? entry->GetData() : nullptr;
    const utf_string name = data ? data->GetName() : utf_string();
    YW_LOG_INFO << "received result [" << name << "]";
    if (zv::string::iequal(name, kExpectedResult)) m_expectedResult = true;
}

}  // namespace ProvisionClientLib
