#include "AsyncRpcCommon/processors/ServerQueueProcessorImpl.h"

#include <functional>
#include <utility>

#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"

namespace ywAsyncRpcCommon {

namespace {

// Runs its action when the scope ends; the action's exceptions are logged
// and swallowed.
class ScopeAction {
public:
    explicit ScopeAction(std::function<void()> action) : m_action(std::move(action)) {}
    ~ScopeAction() {
        se_exception_initializer guard;
        try {
            m_action();
        }
        YW_GUARD_CATCH(guard)
    }
    ScopeAction(const ScopeAction&) = delete;
    ScopeAction& operator=(const ScopeAction&) = delete;

private:
    std::function<void()> m_action;
};

}  // namespace

ServerQueueProcessorImpl::~ServerQueueProcessorImpl() {
    StopProcessorThread(kDestructorStopMs);
    GetCommandScheduler().ShutdownNoThrow(kDestructorShutdownMs);
}

// ---- synchronous exchanges ----

bool ServerQueueProcessorImpl::ProcessInput(const utf_string& deviceId,
                                            ServerManifestExchangeData_t& data,
                                            SessionResults_t& results) {
    QueueManifest_t manifest;
    manifest.FromXml(data.GetInputManifest());
    const bool stored = ServerInput(deviceId, manifest, data.InData(), results);
    SetResultsContext(data.GetUserData(), results);
    data.ClearInputData();
    return stored;
}

bool ServerQueueProcessorImpl::ProcessOutput(const utf_string& deviceId,
                                             ServerManifestExchangeData_t& data,
                                             SessionResults_t& results) {
    QueueManifest_t manifest;
    byte_vector_t bytes;
    const bool answered = ServerOutput(deviceId, manifest, bytes, results);
    SetResultsContext(data.GetUserData(), results);
    if (answered) {
        data.SetOutputManifest(manifest.ToXml());
        data.SetOutputData(bytes.data(), bytes.size());
        YW_LOG_VERBOSE << data.ToString(true);
    }
    return answered;
}

void ServerQueueProcessorImpl::ProcessSyncCall(ServerManifestExchangeData_t& data,
                                               const RpcCallContext_ptr_t& context) {
    const utf_string deviceId = data.GetDeviceId();
    YW_LOG_VERBOSE << "device ID [" << deviceId << "]";
    AddCache(deviceId);
    if (data.HasInputData()) {
        SessionResults_t received;
        ProcessInput(deviceId, data, received);
        SetResultsContext(context, received);
        OnReceiveComplete(deviceId, received);
    }
    SessionResults_t sent;
    ProcessOutput(deviceId, data, sent);
    SetResultsContext(context, sent);
    OnSendComplete(deviceId, sent);
    YW_LOG_VERBOSE << "device ID [" << deviceId
                   << "] sleep was requested : " << data.ToString(true);
}

std::shared_ptr<ywCore::threadwork> ServerQueueProcessorImpl::CreateProcessCallWork(
    const utf_string& deviceId, const ServerCallController_ptr_t& call, bool woken,
    const CallContainer_t& pending) {
    return std::make_shared<ProcessCallWork>(deviceId, call, woken, this, pending);
}

// ---- the work of a parked-call controller ----

ProcessCallWork::ProcessCallWork(const utf_string& deviceId, const ServerCallController_ptr_t& call,
                                 bool woken, ServerQueueProcessorBase* processor,
                                 const ServerQueueProcessorBase::CallContainer_t& pending)
    : ServerCallWork(deviceId, call, processor), m_woken(woken), m_pending(pending) {
    YW_LOG_VERBOSE << "device ID [" << m_deviceId << "], pending calls [" << m_pending.size()
                   << "] : " << (m_call ? m_call->ToString(false) : utf_string());
}

void ProcessCallWork::execute() {
    se_exception_initializer guard;
    try {
        auto* processor = dynamic_cast<ServerQueueProcessorImpl*>(m_processor);
        if (processor == nullptr || !m_call) {
            throw w32_exception(utf_string(__PRETTY_FUNCTION__) + " - no server processor or call",
                                ZV_EINVAL);
        }
        Process(*processor);
    }
    YW_GUARD_CATCH(guard)
    DWORD code = 0;
    if (guard.size() != 0) code = guard.GetErrorCode(0);
    if (code != 0 && m_call) {
        ServerCallController_ptr_t call = std::move(m_call);
        m_call.reset();
        call->SetStatus(code);
        YW_LOG_INFO << "completing call after exception : " << call->ToString(false);
        call->Complete();
    }
}

void ProcessCallWork::Process(ServerQueueProcessorImpl& processor) {
    YW_LOG_VERBOSE << "device ID [" << m_deviceId << "], pending calls [" << m_pending.size()
                   << "] : " << m_call->ToString(false);
    // Declared first, so that it runs last: the pending calls are completed
    // with their own status and abort flag, each on its own.
    ScopeAction completePending([this] {
        for (auto& entry : m_pending) {
            se_exception_initializer each;
            try {
                ServerQueueProcessorBase::CompleteCall(
                    entry.first, entry.second,
                    "ywAsyncRpcCommon::ProcessCallWork::execute()::<lambda()>");
            }
            YW_GUARD_CATCH(each)
        }
    });
    const bool valid = processor.IsProcessWorkCallValid(m_deviceId, m_call);
    ServerCallController_ptr_t own = m_call;
    // Once the call is completed or parked its exchange buffers belong to
    // the caller again (or to whoever completes it next), so the clean-up
    // line prints the call as it was just before.
    utf_string settledText;
    bool settled = false;
    const auto settle = [this, &settledText, &settled] {
        if (ywCore::logger::instance()->is_level_enabled(ywCore::logger::verbose)) {
            settledText = m_call->ToString(false);
        }
        settled = true;
    };
    ScopeAction removeEntry([&processor, this, own, &settledText, &settled] {
        processor.RemoveProcessWorkQueue(m_deviceId, own, settled ? &settledText : nullptr);
    });
    // Refused only now, so that the entry and the pending calls are still
    // cleared up.
    const auto exchange =
        std::dynamic_pointer_cast<ServerManifestExchangeData_t>(m_call->GetCallData());
    if (!exchange) {
        throw w32_exception(utf_string(__PRETTY_FUNCTION__) + " - call data is not an exchange",
                            ZV_EINVAL);
    }
    ServerManifestExchangeData_t& data = *exchange;

    bool in = false;
    if (valid && data.HasInputData()) {
        SessionResults_t received;
        in = processor.ProcessInput(m_deviceId, data, received);
        processor.OnReceiveComplete(m_deviceId, received);
    }
    SessionResults_t sent;
    const bool out = processor.ProcessOutput(m_deviceId, data, sent);
    processor.OnSendComplete(m_deviceId, sent);

    const char* const self = "virtual void ywAsyncRpcCommon::ProcessCallWork::execute()";
    if (m_woken) {
        settle();
        ServerQueueProcessorBase::CompleteCall(m_deviceId, m_call, self);
        return;
    }
    YW_LOG_VERBOSE << "device ID [" << m_deviceId
                   << "] sleep was requested : " << m_call->ToString(false);
    if (in || out) {
        settle();
        ServerQueueProcessorBase::CompleteCall(m_deviceId, m_call, self);
        return;
    }
    YW_LOG_VERBOSE << "device ID [" << m_deviceId << "] call waiting : " << m_call->ToString(false);
    settle();
    processor.AddWaiting(data.GetDeviceId(), m_call);
}

}  // namespace ywAsyncRpcCommon
