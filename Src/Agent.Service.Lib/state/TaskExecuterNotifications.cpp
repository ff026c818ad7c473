// What the agent tells the outside world and asks of it: server connections
// coming and going (with the registration request to a new server), plug-in
// start failure counts for the server, the local "ping" answer and the
// restart request to the discovery plug-in.
#include <algorithm>
#include <memory>
#include <mutex>
#include <sstream>

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/connections/ReqAmsRegistrationWork.h"
#include "Agent.Service.Lib/plugins/WorkerProcessManager.h"
#include "Agent.Service.Lib/routing/AgentNotifications.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "AsyncRpcCommon/message/DeviceId.h"
#include "AsyncRpcCommon/message/MessageResponseQueue.h"
#include "AsyncRpcCommon/message/TimeText.h"
#include "Provision.Client.Lib/base/ExecutionMode.h"
#include "core/errors/ErrorText.h"
#include "core/errors/ExceptionGuard.h"
#include "core/host/directories.h"
#include "core/logging/ScopeTracer.h"
#include "core/logging/logsite.h"
#include "core/text/lessiPred.h"
#include "core/threading/WaitProvider.h"

using ywAsyncRpcCommon::AgentMessage_t;
namespace amc = AgentMessageConstants;

namespace {

constexpr DWORD kNoAnswer = 0xFFFFFFFF;
constexpr double kMaxRestartSeconds = 600.0;
constexpr const char* kFailureCountTimeout = "300";

std::mutex& RestartTimeoutLock() {
    static std::mutex lock;
    return lock;
}
utf_string& RestartTimeout() {
    static utf_string seconds = "300";
    return seconds;
}

utf_string Hex(DWORD value) {
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

// The level of the agent-log line of a connection event: info, or the
// configured level when info is off, so that the line is written whenever
// logging is on.
std::uint64_t ConnectionEventLevel() {
    return ywCore::logger::instance()->get_effective_level(ywCore::logger::info);
}

// Keeps a waiter registered in the response queue for as long as it lives.
class ResponseWaiterScope {
public:
    ResponseWaiterScope(ywAsyncRpcCommon::IMessageResponseQueue& queue,
                        const ywAsyncRpcCommon::IWaitableEvent_ptr_t& event)
        : m_queue(queue), m_id(event->GetMessageId()) {
        m_queue.Add(event);
    }
    ~ResponseWaiterScope() { m_queue.Remove(m_id); }
    ResponseWaiterScope(const ResponseWaiterScope&) = delete;
    ResponseWaiterScope& operator=(const ResponseWaiterScope&) = delete;

private:
    ywAsyncRpcCommon::IMessageResponseQueue& m_queue;
    const utf_string m_id;
};

}  // namespace

AgentMessage_t NewAgentMessage(const utf_string& deviceId, const utf_string& target,
                               const utf_string& recipient, const utf_string& type,
                               const utf_string& timeout, const utf_string& data) {
    AgentMessage_t message;
    message.SetMessageId(zv::uuid::ToText(zv::uuid::Generate()));
    message.SetCreationTime(
        ywAsyncRpcCommon::ToMessageTimeText(ywAsyncRpcCommon::UtcNowWholeSeconds()));
    message.SetSourceEndpointId(deviceId);
    message.SetSenderId(amc::kRecipientAgentService);
    message.SetTargetEndpointId(target);
    message.SetRecipientId(recipient);
    message.SetMessageType(type);
    message.SetTimeout(timeout);
    message.SetMessageData(data);
    return message;
}

void TaskExecuter::OnAmsConnected(const utf_string& deviceId) {
    YW_LOG_INFO << "ZUR devive ID [" << deviceId << "]";
    LogAmsConnected(deviceId);
    CreateDgsTask(deviceId);
    // Plug-ins that registered before the server's device ID was known
    // learn it from the manager's next round: let it run now.
    m_workerProcessManager->Wakeup();
}

void TaskExecuter::OnAmsDisconnected(const utf_string& deviceId) {
    YW_LOG_INFO << "ZUR devive ID [" << deviceId << "]";
    LogAmsDisconnected(deviceId);
    CleanupThumbprintTrusted();
}

void TaskExecuter::LogAmsConnected(const utf_string& deviceId) const {
    const utf_string text =
        "Zorvik Agent with Device ID [" + DeviceID() + "] was connected to [" + deviceId + "]";
    ReportInfoEvent(text);
    YW_LOG(ConnectionEventLevel()) << text;
}

void TaskExecuter::LogAmsDisconnected(const utf_string& deviceId) const {
    const utf_string text =
        "Zorvik Agent with Device ID [" + DeviceID() + "] was disconnected from [" + deviceId + "]";
    ReportWarningEvent(text);
    YW_LOG(ConnectionEventLevel()) << text;
}

void TaskExecuter::CreateDgsTask(const utf_string& deviceId) {
    if (!zv::string::iequal(ywAsyncRpcCommon::GetDeviceIDSuffix(deviceId),
                            ywAsyncRpcCommon::kAmsDeviceSuffix)) {
        YW_LOG_INFO << "device ID [" << deviceId << "], request was ignored";
        return;
    }
    const bool httpServer = IsHttpServer();
    YW_LOG_INFO << "device ID [" << deviceId << "], HTTP server flag [" << (httpServer ? 1 : 0)
                << "]";
    m_connectionController->SetAmsDeviceId(deviceId);
    auto callback = std::make_shared<ReqAmsRegistrationCallback>(
        httpServer ? static_cast<ywAsyncRpcCommon::TaskManager*>(&m_syncTaskManager)
                   : static_cast<ywAsyncRpcCommon::TaskManager*>(&m_asyncTaskManager),
        deviceId);
    SubmitWork(std::make_shared<ReqAmsRegistrationWork>(std::move(callback)));
}

void TaskExecuter::SendProcessFailureCount(const utf_string& pluginId, std::int64_t failureCount) {
    SendPluginFailureCount(*this, pluginId, failureCount);
}

void SendPluginFailureCount(IAgentState& state, const utf_string& pluginId,
                            std::int64_t failureCount) {
    const utf_string serverId = state.GetAmsDeviceId();
    YW_LOG_INFO << "plugin [" << pluginId << "], failure count [" << failureCount
                << "], server device ID [" << serverId << "]";
    zv::rjson data = zv::rjson::object();
    data.add("id", pluginId);
    if (failureCount != 0) data.add("failureCount", static_cast<std::int32_t>(failureCount));
    AgentMessage_t message = NewAgentMessage(
        state.DeviceID(), ywAsyncRpcCommon::GetNoSuffixDeviceID(serverId).first, amc::kRecipientZur,
        failureCount != 0 ? amc::kTypePluginStartFailed : amc::kTypePluginStartSuccessful,
        kFailureCountTimeout, data.write());
    YW_LOG_INFO << "sending message to ZUR: " << message.ToString(true);
    state.RouteMessage(message, true, false);
}

void TaskExecuter::SendProcessFailureCounts() {
    YW_SCOPE_TRACE(ywCore::logger::info);
    WorkerProcessManager& manager = GetWorkerProcessManager();
    for (const utf_string& id : manager.CollectPluginIds(true)) {
        const auto controller = manager.GetWpcByName(id);
        if (controller && controller->HasWorkerProcessProxy()) {
            SendProcessFailureCount(id, controller->GetProcessFailureCount());
        }
    }
}

zv::rjson TaskExecuter::GetPingResponse() const {
    zv::rjson response = BuildPingResponse(AgentVersion(), ExecutionMode(), DeviceID());
    YW_LOG_INFO << "response [" << response.write() << "]";
    return response;
}

zv::rjson TaskExecuter::BuildPingResponse(const utf_string& version, std::int64_t mode,
                                          const utf_string& deviceId) {
    zv::rjson response = zv::rjson::object();
    response.add("JsonVer", "1.0")
        .add("version", version)
        .add("mode", ProvisionClientLib::ExecutionModeToString(mode))
        .add("name", ExecutionModeDisplayName(mode))
        .add("deviceId", deviceId);
    return response;
}

DWORD TaskExecuter::RestartService(const utf_string& reason,
                                   const ywCore::event_handle_t& shutdownEvent) {
    utf_string text = GetExecutionModeName() + " [" + GetAgentVersion() + "]";
    if (!reason.empty()) text += " : " + reason;
    text += ". Initiating Agent service restart...";
    YW_LOG_INFO << text;
    ReportWarningEvent(text);

    const double restartSeconds = std::min(kMaxRestartSeconds, MaintenancePeriod_s());
    const DWORD result = SendRestartMessage(*this, restartSeconds,
                                            shutdownEvent ? shutdownEvent : GetShutdownEvent(),
                                            GetRestartMessageTimeout());
    if (result != 0) {
        YW_LOG_WARN << "failed with error code [0x" << Hex(result) << "]";
    } else {
        YW_LOG_INFO << "restart watchdog process was started.";
    }
    return result;
}

utf_string GetRestartMessageTimeout() {
    std::lock_guard<std::mutex> lock(RestartTimeoutLock());
    return RestartTimeout();
}

void SetRestartMessageTimeout(const utf_string& seconds) {
    std::lock_guard<std::mutex> lock(RestartTimeoutLock());
    RestartTimeout() = seconds;
}

DWORD SendRestartMessage(IAgentState& state, double restartSeconds,
                         const ywCore::event_handle_t& shutdownEvent,
                         const utf_string& timeoutSeconds) {
    zv::rjson data = zv::rjson::object();
    data.add("timeout_s", restartSeconds).add("AgentPath", zv::directories::GetProgramPath());
    AgentMessage_t message =
        NewAgentMessage(state.DeviceID(), state.DeviceID(), amc::kRecipientDiscovery,
                        amc::kTypeAgentRestart, timeoutSeconds, data.write());

    const auto waiter = std::make_shared<ywAsyncRpcCommon::WaitableEvent>(
        message.GetMessageId(), ywAsyncRpcCommon::kResponseConsumed, nullptr);
    ResponseWaiterScope registered(state.GetResponseQueue(), waiter);
    YW_LOG_INFO << "sending agent RESTART message to Discovery plugin : "
                << message.ToString(false);
    state.RouteMessage(message, false, false);

    ywCore::WaitProvider wait;
    wait.callerName = __PRETTY_FUNCTION__;
    ywCore::event_handle_t handles[] = {waiter->GetEvent().GetHandle(), shutdownEvent};
    const auto outcome =
        wait.Wait(shutdownEvent ? 2 : 1, handles, message.GetTimeoutMs(), bool(shutdownEvent));
    YW_LOG_INFO << "agent RESTART message wait code [" << wait.waitCode << "]";
    if (outcome == ywCore::WaitProvider::shutdown) {
        YW_LOG_INFO << "got shutdown event. Continuing...";
        return 0;
    }
    if (outcome != ywCore::WaitProvider::signalled) return kNoAnswer;

    const AgentMessage_t response = waiter->GetResponse();
    YW_LOG_INFO << "agent RESTART response message: " << response.ToString(true);
    if (!response.IsValidResponse()) {
        // An undelivered request restarted nothing: it fails like no answer.
        YW_LOG_ERROR << "message response status [" << response.GetResponseStatus() << "]";
        return kNoAnswer;
    }
    se_exception_initializer guard;
    try {
        const zv::rjson answer = zv::rjson::parse(response.GetMessageData());
        // Only an object says how the restart went; "[]" or "5" is no answer
        // to read as success.
        if (!answer.is_object()) throw zv::basic_exception<std::string>("Not an object");
        const std::int32_t code = answer.has("errorCode") ? answer.at("errorCode").to_int32() : 0;
        const utf_string text =
            answer.has("errorMessage") ? answer.at("errorMessage").to_string() : utf_string();
        if (code == 0) {
            YW_LOG_INFO << "agent RESTART succeeded, message [" << text << "], code [" << code
                        << "]";
            return 0;
        }
        YW_LOG_ERROR << "agent RESTART failed with error [" << text << "], code [" << code << "]";
        return static_cast<DWORD>(code);
    }
    YW_GUARD_CATCH(guard)
    YW_LOG_ERROR << "failed with exception, code [0x" << Hex(guard.GetErrorCode(0)) << "], error ["
                 << guard.GetErrorText() << "]";
    return guard.GetErrorCode(0);
}
