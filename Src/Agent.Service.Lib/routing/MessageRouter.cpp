#include "Agent.Service.Lib/routing/MessageRouter.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iomanip>

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "Agent.Service.Lib/base/Limits.h"
#include "Agent.Service.Lib/routing/AgentAsyncSendWork.h"
#include "Agent.Service.Lib/routing/AgentMessageWork.h"
#include "Agent.Service.Lib/routing/AgentState.h"
#include "Agent.Service.Lib/routing/AgentTaskHandlerBase.h"
#include "AsyncRpcCommon/message/DeviceId.h"
#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "core/threading/IThreadpool.h"

using ywAsyncRpcCommon::AgentMessage_t;
using zv::string::iequal;
namespace C = AgentMessageConstants;

namespace {

using Types_t = CMessageRouter::RedirectSet_t;

// The job engine's configuration change, as a message type.
constexpr const char* kConfigEventType = "ConfigEvent";

// Requests a plug-in may address to the agent itself.
const Types_t& PluginAgentRequests() {
    static const Types_t types{C::kTypeGetAgentConfigData, C::kTypeSetAgentConfigData,
                               C::kTypeInfraPing};
    return types;
}

// Requests to the agent itself that only the discovery plug-in may make.
const Types_t& DiscoveryAgentRequests() {
    static const Types_t types{"PluginsInstallationComplete", C::kTypeKillPlugin,
                               C::kTypeShutdownAllPlugins};
    return types;
}

// Requests that only the server may make, to any recipient.
const Types_t& ServerOnlyRequests() {
    static const Types_t types{
        "AgentInstall",
        C::kTypeUninstallAgent,
        C::kTypeAgentUpgrade,
        C::kTypeAgentReprovision,
        C::kTypeAgentRestart,
        C::kTypeSetNewServerConnection,
        C::kTypeSetServerConnectionPool,
        C::kTypeAgentCertificateUpdate,
        C::kTypeSetLogLevel,
        C::kTypeReboot,
        C::kTypeGetMachineInfo,
        C::kTypeEvaluateApplicability,
        C::kTypeDetectPlugins,
        C::kTypeTransmitPlugin,
        C::kTypeInstallPlugins,
        C::kTypeReinstallPlugins,
        C::kTypeUpgradePlugin,
        C::kTypeUninstallPlugins,
    };
    return types;
}

// The scheduler's requests to the job engine.
const Types_t& SchedulerRequests() {
    static const Types_t types{"AddJob",     "UpdateJob", "RemoveJob",
                               "RemoveJobs", "CancelJob", "Clear"};
    return types;
}

bool Contains(const Types_t& set, const utf_string& type) {
    return set.count(type) != 0;
}

// A message that no response may answer: a response that already failed,
// or a plug-in's shut-down.
bool IsUnanswerable(const AgentMessage_t& message) {
    return (message.IsResponse() && !message.IsValidResponse()) ||
           iequal(message.GetMessageType(), C::kTypeInfraShutdownPlugin);
}

int Flag(bool value) {
    return value ? 1 : 0;
}

// The channel the discovery plug-in is told, from the transport stamp alone.
// A peer that could not be told apart is given the least trust: a plug-in's.
const char* OriginChannel(const ywAsyncRpcCommon::MessageOrigin_t& origin) {
    using Kind = ywAsyncRpcCommon::MessageOrigin_t::Kind;
    switch (origin.kind) {
        case Kind::Agent:
            return C::kChannelAgent;
        case Kind::Server:
            return origin.authenticatedChannel ? C::kChannelServer : C::kChannelServerPlain;
        case Kind::Plugin:
        case Kind::Unknown:
            break;
    }
    return C::kChannelPlugin;
}

}  // namespace

// ---- routing ---------------------------------------------------------------

const CMessageRouter::RedirectSet_t& CMessageRouter::RedirectSet() {
    static const RedirectSet_t types{
        C::kTypeAgentRestart,   C::kTypeEvaluateApplicability, C::kTypeDetectPlugins,
        C::kTypeTransmitPlugin, C::kTypeInstallPlugins,        C::kTypeReinstallPlugins,
        C::kTypeUpgradePlugin,  C::kTypeUninstallPlugins,      C::kTypeReboot,
    };
    return types;
}

ywCore::threadwork_ptr_t CMessageRouter::SubmitWork(AgentMessage_t& message,
                                                    bool sendFailureResponse,
                                                    bool notifyWpc) const {
    // A plug-in registered before this agent knew its server's device ID
    // addresses the server with an empty target until it learns the ID: its
    // message goes to the server this agent sends to.
    if (message.GetTargetEndpointId().empty() &&
        message.GetOrigin().kind == ywAsyncRpcCommon::MessageOrigin_t::Kind::Plugin) {
        message.SetTargetEndpointId(
            ywAsyncRpcCommon::GetNoSuffixDeviceID(m_state.GetAmsDeviceId()).first);
    }
    ywCore::threadwork_ptr_t refusal;
    if (RefuseFromPlugin(message, refusal)) return refusal;
    PreprocessMessage(message);
    return SubmitWorkDirect(message, sendFailureResponse, notifyWpc);
}

bool CMessageRouter::RefuseFromPlugin(const AgentMessage_t& message,
                                      ywCore::threadwork_ptr_t& refusal) const {
    const auto& origin = message.GetOrigin();
    if (origin.kind != ywAsyncRpcCommon::MessageOrigin_t::Kind::Plugin &&
        origin.kind != ywAsyncRpcCommon::MessageOrigin_t::Kind::Unknown) {
        return false;
    }
    if (!IsForAgentOrPlugin(message)) return false;

    const utf_string type = message.GetMessageType();
    const utf_string recipient = message.GetRecipientId();
    const bool request = !message.IsResponse();
    const bool fromDiscovery = iequal(origin.pluginId, C::kRecipientDiscovery);
    bool refused = false;
    if (request && iequal(recipient, C::kRecipientAgentService)) {
        refused = !Contains(PluginAgentRequests(), type) &&
                  !(fromDiscovery && Contains(DiscoveryAgentRequests(), type));
    }
    if (request && Contains(ServerOnlyRequests(), type)) refused = true;
    if (iequal(recipient, C::kRecipientJobEngine)) {
        if ((request && Contains(SchedulerRequests(), type)) ||
            iequal(type, "ProcessFinishedJobs") ||
            (iequal(type, kConfigEventType) && !fromDiscovery)) {
            refused = true;
        }
    }
    if (!refused) return false;

    YW_LOG_ERROR << "refusing message type [" << type << "] from plugin [" << origin.pluginId
                 << "], message: " << message.ToString(true);
    if (IsUnanswerable(message)) return true;
    auto response = AgentTaskHandlerBase::MakeErrorResponse(
        message, kNotAllowedCode,
        "Message type [" + type + "] is not allowed from plugin [" + origin.pluginId + "]", "");
    response->SetResponseStatus(C::kStatusErrorProcessingRequest);
    refusal = m_state.RouteMessage(*response, false, true);
    return true;
}

bool CMessageRouter::IsForAgentOrPlugin(const AgentMessage_t& message) const {
    const utf_string target = message.GetTargetEndpointId();
    if (iequal(target, m_state.DeviceID())) return true;
    // Plug-ins poll the synchronous processor as the server may: a target
    // connected there that is no server device is another plug-in, which
    // the message would reach directly (see GetAmsRoutingInfo).
    return !IsServerDeviceId(target) &&
           m_state.GetSyncTaskManager().GetQueueProcessor()->IsClientConnected(target);
}

bool CMessageRouter::PreprocessMessage(AgentMessage_t& message) const {
    bool redirected = false;
    if (iequal(message.GetRecipientId(), C::kRecipientAgentService) &&
        RedirectSet().count(message.GetMessageType()) != 0) {
        message.SetRecipientId(C::kRecipientDiscovery);
        YW_LOG_INFO << "redirecting to plugin [" << message.GetRecipientId()
                    << "] message: " << message.ToString(false);
        redirected = true;
    }
    if (iequal(message.GetRecipientId(), C::kRecipientDiscovery)) {
        m_state.AddPluginStartProperties(message);
        // The plug-in cannot see the stamp; whatever the sender put under
        // this key, in any letter case, is replaced.
        message.Erase(C::kPropOriginChannel);
        message.Set(C::kPropOriginChannel, OriginChannel(message.GetOrigin()));
        YW_LOG_VERBOSE << "added directories properties for Discovery plugin ["
                       << message.GetRecipientId() << "], origin channel ["
                       << message.GetValue(C::kPropOriginChannel) << "]";
    }
    return redirected;
}

ywCore::threadwork_ptr_t CMessageRouter::SubmitWorkDirect(const AgentMessage_t& message,
                                                          bool sendFailureResponse,
                                                          bool notifyWpc) const {
    YW_LOG_VERBOSE << "send failure response flag [" << Flag(sendFailureResponse)
                   << "], notifyWpc [" << Flag(notifyWpc)
                   << "], message: " << message.ToString(false);
    ywCore::threadwork_ptr_t work;
    if (iequal(message.GetTargetEndpointId(), m_state.DeviceID())) {
        if (iequal(message.GetRecipientId(), C::kRecipientAgentService)) {
            YW_LOG_INFO << "executing Agent message: " << message.ToString(false);
            work = std::make_shared<AgentMessageWork>(m_state, message, sendFailureResponse);
            m_state.SubmitWork(work);
            return work;
        }
        // The error responses of an unknown or disabled plug-in come back
        // routed (and submitted) already, or empty when none was asked for.
        bool routed = false;
        work = SendToPlugin(message, sendFailureResponse, notifyWpc, routed);
        if (routed) return work;
    } else {
        work = SendToServer(message, sendFailureResponse);
    }
    if (work) {
        m_state.SubmitWork(work);
        return work;
    }
    if (!sendFailureResponse) return work;
    return BuildErrorResponse(message, kDeliveryFailedText, true, notifyWpc);
}

ywCore::threadwork_ptr_t CMessageRouter::SendToPlugin(const AgentMessage_t& message,
                                                      bool sendFailureResponse, bool notifyWpc,
                                                      bool& routed) const {
    const utf_string name = message.GetRecipientId();
    bool enabled = false;
    auto& registry = m_state.GetPluginRegistry();
    if (name.empty() || !registry.IsPluginRegistered(name, enabled)) {
        const utf_string text = "Plugin [" + name + "] is not registered";
        YW_LOG_WARN << text;
        routed = true;
        return BuildErrorResponse(message, text, sendFailureResponse, notifyWpc);
    }
    if (!enabled) {
        const utf_string text = "Plugin [" + name + "] is disabled";
        YW_LOG_WARN << text;
        routed = true;
        return BuildErrorResponse(message, text, sendFailureResponse, notifyWpc);
    }

    // The plug-in's registration is waited for in its own queue, never on
    // this thread: a plug-in that is slow to start, or never registers,
    // must not hold the pool the agent's own messages run on.
    using Admission_t = PluginMessageQueue::Admission_t;
    WorkerProcessProxy_t proxy;
    std::exception_ptr error;
    Admission_t admission = Admission_t::kReady;
    try {
        admission = registry.ProxyOrWait(
            name, notifyWpc,
            [this, &message, sendFailureResponse, notifyWpc]() -> PluginMessageQueue::Delivery_t {
                return [this, message, sendFailureResponse, notifyWpc](
                           const WorkerProcessProxy_t* ready, const std::exception_ptr& failure) {
                    return DeliverWaiting(message, ready, failure, sendFailureResponse, notifyWpc);
                };
            },
            proxy);
    } catch (...) {
        error = std::current_exception();
    }
    if (!error && admission == Admission_t::kQueued) {
        YW_LOG_INFO << "plugin [" << name
                    << "] is starting, message waits for its registration, message: "
                    << message.ToString(false);
        routed = true;
        return nullptr;
    }
    if (!error && admission == Admission_t::kFull) {
        error = std::make_exception_ptr(
            ywException(27, "messages waiting for the registration of plugin [" + name +
                                "] exceed the limit of [" +
                                std::to_string(kMaxMessagesWaitingForPlugin) + "] messages"));
    }
    return SendWithProxy(message, name, error ? nullptr : &proxy, error, sendFailureResponse);
}

ywCore::threadwork_ptr_t CMessageRouter::SendWithProxy(const AgentMessage_t& message,
                                                       const utf_string& name,
                                                       const WorkerProcessProxy_t* proxy,
                                                       const std::exception_ptr& error,
                                                       bool sendFailureResponse) const {
    ywCore::threadwork_ptr_t work;
    se_exception_initializer guard;
    try {
        if (error) std::rethrow_exception(error);
        const auto route = GetPluginRoutingInfo(message, proxy->GetDeviceID());
        const std::size_t size = route.QueueSize();
        const bool connected = route.IsConnected();
        const bool send = Admits(size, connected);
        YW_LOG_INFO << (send ? "sending" : "dropping") << " plugin [" << name
                    << "] message, queue size[" << size << "], device ID[" << route.deviceID
                    << "], connected[" << Flag(connected)
                    << "], message: " << message.ToString(false);
        if (send) {
            work = m_state.CreatePluginSendWork(message, route, sendFailureResponse, true, *proxy);
        }
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) {
        YW_LOG_WARN << "plugin [" << name << "] failure, error [" << guard.GetErrorText()
                    << "], message: " << message.ToString(false);
        work.reset();
    }
    return work;
}

ywCore::event_handle_t CMessageRouter::DeliverWaiting(const AgentMessage_t& message,
                                                      const WorkerProcessProxy_t* proxy,
                                                      const std::exception_ptr& error,
                                                      bool sendFailureResponse,
                                                      bool notifyWpc) const {
    const auto work =
        SendWithProxy(message, message.GetRecipientId(), proxy, error, sendFailureResponse);
    if (work) {
        const auto send = std::dynamic_pointer_cast<AgentAsyncSendWork>(work);
        m_state.SubmitWork(work);
        return send ? send->GetQueuedEvent() : ywCore::event_handle_t();
    }
    if (sendFailureResponse) BuildErrorResponse(message, kDeliveryFailedText, true, notifyWpc);
    return ywCore::event_handle_t();
}

ywCore::threadwork_ptr_t CMessageRouter::SendToServer(const AgentMessage_t& message,
                                                      bool sendFailureResponse) const {
    const auto route = GetAmsRoutingInfo(message);
    const std::size_t size = route.QueueSize();
    const bool connected = route.IsConnected();
    const bool send = Admits(size, connected);
    YW_LOG_INFO << (send ? "sending" : "dropping") << " ZUR message, queue size[" << size
                << "], device ID[" << route.deviceID << "], connected[" << Flag(connected)
                << "], pollBased[" << Flag(route.pollBased)
                << "], message: " << message.ToString(false);
    if (!send) return nullptr;
    return std::make_shared<AgentAsyncSendWork>(m_state, message, route, sendFailureResponse, true);
}

bool CMessageRouter::Admits(std::size_t size, bool connected) const {
    const auto limit = static_cast<std::uint64_t>(std::llabs(m_state.MaxSendQueueLength()));
    return static_cast<std::uint64_t>(size) <= limit && connected;
}

MessageRoutingInfo_t CMessageRouter::GetPluginRoutingInfo(const AgentMessage_t& /*message*/,
                                                          const utf_string& pluginDeviceId) const {
    return MessageRoutingInfo_t(&m_state.GetSyncTaskManager(), true, pluginDeviceId,
                                kPluginHandler);
}

MessageRoutingInfo_t CMessageRouter::GetAmsRoutingInfo(const AgentMessage_t& message) const {
    utf_string deviceID = m_state.GetAmsDeviceId();
    if (!message.GetFiles().empty()) {
        deviceID = ywAsyncRpcCommon::GetAmsFilesDeviceID(
            ywAsyncRpcCommon::GetNoSuffixDeviceID(deviceID).first);
    }
    YW_LOG_VERBOSE << "ZUR deviceID [" << deviceID << "], message: " << message.ToString(false);
    auto& sync = m_state.GetSyncTaskManager();
    const utf_string target = message.GetTargetEndpointId();
    if (sync.GetQueueProcessor()->IsClientConnected(target)) {
        return MessageRoutingInfo_t(&sync, true, target, kServerHandler);
    }
    if (m_state.IsHttpServer()) return MessageRoutingInfo_t(&sync, true, deviceID, kServerHandler);
    return MessageRoutingInfo_t(&m_state.GetAsyncTaskManager(), false, deviceID, kServerHandler);
}

ywCore::threadwork_ptr_t CMessageRouter::BuildErrorResponse(const AgentMessage_t& message,
                                                            const utf_string& text,
                                                            bool sendResponse,
                                                            bool notifyWpc) const {
    // A failed response or a shut-down cannot be answered: failures never
    // chain, and nothing is thrown at the router's callers for them.
    if (!sendResponse || IsUnanswerable(message)) {
        YW_LOG_INFO << "response was not required [" << text
                    << "], message: " << message.ToString(false);
        return nullptr;
    }
    YW_LOG_INFO << "sending response [" << text << "], message: " << message.ToString(false);
    auto response = AgentTaskHandlerBase::MakeErrorResponse(message, kRouterErrorCode, text, "");
    return m_state.RouteMessage(*response, false, notifyWpc);
}

// ---- waits -----------------------------------------------------------------

bool CMessageRouter::WaitWork(ywCore::event_handle_t event, const ywCore::threadwork_ptr_t& work,
                              DWORD timeoutMs, DWORD minimumWaitMs,
                              const ywCore::event_handle_t& interrupt) {
    YW_LOG_VERBOSE << "work flag [" << Flag(static_cast<bool>(work)) << "], timeout [" << timeoutMs
                   << "] ms, minimum wait [" << minimumWaitMs << "] ms, interrupt handle [0x"
                   << std::hex << reinterpret_cast<std::uintptr_t>(interrupt.get()) << std::dec
                   << "]";
    if (!work) return false;
    if (!event) event = work->GetCompletionEvent();

    DWORD result = WAIT_FAILED;
    {
        ywCore::event_handle_t handles[3];
        DWORD count = 0;
        handles[count++] = event;
        ywCore::event_handle_t poolShutdown;
        try {
            poolShutdown = work->GetThreadpoolRef().GetShutdownEvent();
        } catch (const w32_exception&) {
            // A work that was never submitted has no pool to wait for.
        }
        if (poolShutdown) handles[count++] = poolShutdown;
        if (interrupt) handles[count++] = interrupt;
        result = ywCore::WaitForMultipleEvents(count, handles, false,
                                               std::max(timeoutMs, minimumWaitMs));
    }
    // Another owner can still set the event: it may have done so just now.
    bool completed = result == 0;
    if (!completed && event.use_count() > 1) {
        completed = ywCore::WaitForSingleEvent(event, 0) == 0;
    }
    if (completed) {
        YW_LOG_VERBOSE << "completed with wait code [" << result << "]";
        return true;
    }
    YW_LOG_WARN << "failed with wait code [" << result << "]";
    return false;
}

bool CMessageRouter::WaitWorkCompletion(const ywCore::threadwork_ptr_t& work, DWORD timeoutMs,
                                        DWORD minimumWaitMs,
                                        const ywCore::event_handle_t& interrupt) {
    if (!work) return false;
    ywCore::event_handle_t event;
    if (auto send = std::dynamic_pointer_cast<AgentAsyncSendWork>(work)) {
        event = send->GetDeferredCompletionEvent();
    }
    return WaitWork(event, work, timeoutMs, minimumWaitMs, interrupt);
}
