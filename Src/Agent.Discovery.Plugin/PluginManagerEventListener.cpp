#include "Agent.Discovery.Plugin/PluginManagerEventListener.h"

#include <utility>

#include "Agent.Discovery.Plugin/DiscoveryTexts.h"
#include "core/logging/logsite.h"
#include "core/text/JsonMembers.h"

namespace {

using ywAsyncRpcCommon::param_map_t;

constexpr char kAgentService[] = "AgentService";
constexpr char kJobEngine[] = "JobEngine";
constexpr char kConfigEvent[] = "ConfigEvent";
constexpr std::uint64_t kNotifyAgentWaitSeconds = 30;
constexpr std::uint64_t kTerminateWaitSeconds = 120;
constexpr std::uint64_t kPingWaitSeconds = 65;
constexpr DWORD kPingTimeoutSeconds = 65;
constexpr std::uint64_t kShutdownWaitSeconds = 180;

utf_string JsonText(const param_map_t& map) {
    return ywCore::JsonToString(MapToJsonObject(map));
}

// A member of the answer's data for a log line: null and absent read empty,
// a value of another type as its JSON text, so that the line never keeps
// the answer from its waiter.
utf_string MemberText(zv::rjson& data, const utf_string& key) {
    const zv::rjson member = ywCore::GetOrAddJsonMember(data, key);
    if (member.is_null() || member.is_string()) return member.to_string();
    return ywCore::JsonToString(member);
}

}  // namespace

zv::rjson MapToJsonObject(const param_map_t& map) {
    zv::rjson object = zv::rjson::object();
    for (const auto& entry : map)
        ywCore::GetOrAddJsonMember(object, entry.first).set_string(entry.second);
    return object;
}

PluginManagerEventListener::PluginManagerEventListener(
    zv::agent::Plugin& plugin, ywPluginManager::IAgentPluginManager& manager,
    ywCore::event_handle_t shutdownEvent)
    : MessageHandlerBase(plugin, manager),
      m_programStop(std::move(shutdownEvent)),
      m_shutdownEvent(m_stopping.GetHandle()) {}

PluginManagerEventListener::~PluginManagerEventListener() = default;

zv::agent::MessagePtr PluginManagerEventListener::PendingRequestOf(const utf_string& msgId) {
    zv::agent::MessagePtr request = FindPendingRequest(msgId);
    if (!request) YW_LOG_WARN << "Unknown msgId: " << msgId;
    return request;
}

void PluginManagerEventListener::SendConfigEvent() const {
    std::int32_t unused = 0;
    SendMessage(m_plugin.CreateMessage(kConfigEvent, unused, kJobEngine));
}

bool PluginManagerEventListener::SendAndWait(zv::agent::MessagePtr message,
                                             std::uint64_t timeoutSeconds) {
    const utf_string messageId = message->GetMessageId();
    // Registered before sending: an answer may come before the wait starts.
    m_waiter.Expect(messageId);
    try {
        SendMessage(std::move(message));
    } catch (...) {
        m_waiter.Forget(messageId);
        throw;
    }
    // The plug-in's stop ends the wait: the pools that deliver messages stop
    // with a short grace and do not outwait a thread blocked here.
    return m_waiter.WaitForResponse(messageId, timeoutSeconds, m_shutdownEvent);
}

void PluginManagerEventListener::InstallationStarted(const utf_string& msgId,
                                                     const utf_string& transactionId) {
    YW_LOG_INFO << "msgId [" << msgId << "], transactionId [" << transactionId << "]";
    const zv::agent::MessagePtr request = PendingRequestOf(msgId);
    if (!request) return;
    zv::agent::MessagePtr response = m_plugin.CreateResponse(request);
    response->SetResponseStatus(zv::agent::ValidResponse);
    response->SetMessageData(JsonText({{zvDiscovery::kTransactionIdKey, transactionId}}));
    SendMessage(response);
}

void PluginManagerEventListener::InstallationCompleteNotifyAgent(const utf_string& msgId) {
    YW_LOG_INFO << "msgId [" << msgId << "]";
    const zv::agent::MessagePtr request = PendingRequestOf(msgId);
    if (!request) return;
    std::int32_t unused = 0;
    SendAndWait(
        m_plugin.CreateMessage(zvDiscovery::kPluginsInstallationComplete, unused, kAgentService),
        kNotifyAgentWaitSeconds);
}

void PluginManagerEventListener::InstallationComplete(const utf_string& msgId,
                                                      const utf_string& transactionId,
                                                      const utf_string& result) {
    YW_LOG_INFO << "msgId [" << msgId << "], transactionId [" << transactionId << "]";
    const zv::agent::MessagePtr request = PendingRequestOf(msgId);
    if (!request) return;
    SendConfigEvent();
    zv::agent::MessagePtr complete =
        m_plugin.CreateMessage(zvDiscovery::kPluginsInstallationComplete, request->GetSenderId());
    complete->SetResponseStatus(zv::agent::ValidResponse);
    complete->SetMessageData(JsonText(
        {{zvDiscovery::kResultKey, result}, {zvDiscovery::kTransactionIdKey, transactionId}}));
    SendMessage(complete);
}

void PluginManagerEventListener::UninstallComplete(const utf_string& msgId,
                                                   const utf_string& transactionId,
                                                   const utf_string& /*result*/) {
    YW_LOG_INFO << "msgId [" << msgId << "], transactionId [" << transactionId << "]";
    const zv::agent::MessagePtr request = PendingRequestOf(msgId);
    if (!request) return;
    SendConfigEvent();
}

bool PluginManagerEventListener::TerminatePlugin(const utf_string& pluginId,
                                                 const utf_string& transactionId) {
    YW_LOG_INFO << "pluginId [" << pluginId << "], transactionId [" << transactionId << "]";
    const zv::agent::MessagePtr request = FindPendingRequest(transactionId);
    if (!request) return false;
    std::int32_t unused = 0;
    zv::agent::MessagePtr kill = m_plugin.CreateMessage("KillPlugin", unused, kAgentService);
    kill->SetMessageData(
        JsonText({{"id", pluginId}, {zvDiscovery::kTransactionIdKey, transactionId}}));
    return SendAndWait(kill, kTerminateWaitSeconds);
}

bool PluginManagerEventListener::PingPlugin(const utf_string& pluginId,
                                            const utf_string& transactionId) {
    YW_LOG_INFO << "pluginId [" << pluginId << "], transactionId [" << transactionId << "]";
    const zv::agent::MessagePtr request = FindPendingRequest(transactionId);
    if (!request) return false;
    std::int32_t unused = 0;
    zv::agent::MessagePtr ping = m_plugin.CreateMessage("infraPing", unused, pluginId);
    ping->SetTimeout(kPingTimeoutSeconds);
    return SendAndWait(ping, kPingWaitSeconds);
}

void PluginManagerEventListener::RebootRequested(const utf_string& transactionId) {
    YW_LOG_INFO << "transactionId [" << transactionId << "]";
    const zv::agent::MessagePtr request = FindPendingRequest(transactionId);
    if (!request) return;
    std::int32_t unused = 0;
    zv::agent::MessagePtr shutdown =
        m_plugin.CreateMessage("ShutdownAllPlugins", unused, kAgentService);
    shutdown->SetMessageData(JsonText({{zvDiscovery::kTransactionIdKey, transactionId}}));
    SendAndWait(shutdown, kShutdownWaitSeconds);
}

ywCore::event_handle_t PluginManagerEventListener::GetShutdownEvent() {
    return m_shutdownEvent;
}

// The completion handlers take the agent's answers to the messages above;
// a request of their types is none of theirs.

bool PluginManagerEventListener::InstallationCompleteResponse(zv::agent::MessagePtr message) {
    if (!message->IsResponse()) return false;
    m_waiter.NotifyResponseReceived(std::move(message));
    return true;
}

bool PluginManagerEventListener::PingPluginComplete(zv::agent::MessagePtr message) {
    if (!message->IsResponse()) return false;
    YW_LOG_INFO << "infraPing response was received: [" << message->GetMessageId()
                << "], pluginId [" << message->GetSenderId() << "], transactionId ["
                << message->GetResponseTo() << "], responseData [" << message->GetMessageData()
                << "]";
    m_waiter.NotifyResponseReceived(std::move(message));
    return true;
}

bool PluginManagerEventListener::TerminatePluginComplete(zv::agent::MessagePtr message) {
    if (!message->IsResponse()) return false;
    zv::rjson data = zv::rjson::parse(message->GetMessageData());
    const utf_string pluginId = MemberText(data, "id");
    const utf_string transactionId = MemberText(data, zvDiscovery::kTransactionIdKey);
    YW_LOG_INFO << "pluginId [" << pluginId << "], transactionId [" << transactionId << "]";
    m_waiter.NotifyResponseReceived(std::move(message));
    return true;
}

bool PluginManagerEventListener::ShutdownPluginsComplete(zv::agent::MessagePtr message) {
    if (!message->IsResponse()) return false;
    zv::rjson data = zv::rjson::parse(message->GetMessageData());
    const utf_string transactionId = MemberText(data, zvDiscovery::kTransactionIdKey);
    YW_LOG_INFO << "transactionId [" << transactionId << "]";
    m_waiter.NotifyResponseReceived(std::move(message));
    return true;
}
