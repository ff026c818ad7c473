#include "Agent.Service.Lib/handlers/CollectPluginDiagnosticsTaskHandler.h"

#include "Agent.Service.Lib/base/AgentMessageConstants.h"
#include "core/logging/logsite.h"

using ywAsyncRpcCommon::AgentMessage_t;

PluginWaitableEvent::PluginWaitableEvent(const utf_string& messageId, const utf_string& pluginId)
    : WaitableEvent(messageId, ywAsyncRpcCommon::kResponseConsumed, Callback_t()),
      m_pluginId(pluginId) {}

bool PluginWaitableEvent::IsSignalled() {
    // Our own copy keeps the event alive while another thread lets the
    // waiter go.
    const ywCore::event_handle_t handle = GetEventHandle();
    if (!handle || handle.use_count() == 1) return false;
    return ywCore::WaitForSingleEvent(handle, 0) == 0;
}

utf_string PluginWaitableEvent::PluginIdOf(const ywAsyncRpcCommon::IWaitableEvent& event) {
    const auto* waiter = dynamic_cast<const PluginWaitableEvent*>(&event);
    return waiter != nullptr ? waiter->GetPluginId() : utf_string();
}

utf_string CollectPluginDiagnosticsTaskHandler::GetMessageType() {
    return AgentMessageConstants::kTypeCollectPluginDiagnostics;
}

bool CollectPluginDiagnosticsTaskHandler::GetResponseMessage(
    const AgentMessage_t& message, AgentMessage_t& /*response*/,
    ywCore::event_handle_t /*shutdownEvent*/) {
    YW_LOG_VERBOSE << "ResponseTo [" << message.GetResponseTo() << "], MessageData ["
                   << message.GetMessageData() << "], senderId [" << message.GetSenderId()
                   << "], SourceEndpointId [" << message.GetSourceEndpointId() << "]";
    return false;
}
