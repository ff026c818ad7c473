#include "Agent.Plugin.Client/Plugin2AgentSendWork.h"

#include <atomic>

#include "Agent.Plugin.Client/Limits.h"
#include "Agent.Plugin.Client/TaskExecuter.h"
#include "core/logging/logsite.h"

namespace ZorvikAgentPluginClientImpl {

namespace {

constexpr const char* kAgentHandlerName = "ah_Plugin2AgentHandler";

std::atomic<std::uint64_t> g_sentMessageLimit{kMaxSentMessageBytes};

}  // namespace

std::uint64_t SentMessageLimit() {
    return g_sentMessageLimit.load();
}

void SetSentMessageLimitForTests(std::uint64_t bytes) {
    g_sentMessageLimit.store(bytes);
}

Plugin2AgentSendWorkCallback::Plugin2AgentSendWorkCallback(
    ywAsyncRpcCommon::TaskManager* taskManager, const utf_string& deviceId)
    : AsyncCallbackBase(taskManager, deviceId, kAgentHandlerName) {}

Plugin2AgentSendWorkCallback::~Plugin2AgentSendWorkCallback() = default;

Plugin2AgentSendWork::Plugin2AgentSendWork(
    const ywAsyncRpcCommon::ISendTaskCallback_ptr_t& callback,
    const ywAsyncRpcCommon::AgentMessage_t& message)
    : AsyncSendTaskBase(callback, INFINITE, INFINITE, INFINITE), m_message(message) {
    YW_LOG_INFO << "device ID [" << CallbackDeviceId() << "]";
    // Measured as it will travel, so that the agent never has to refuse it.
    AddFile(m_message.GetTaskPropertiesData(utf_string(), SentMessageLimit()));
    for (const auto& file : m_message.GetFiles()) AddFile(file);
}

Plugin2AgentSendWork::~Plugin2AgentSendWork() = default;

bool Plugin2AgentSendWork::ProcessResult(ywAsyncRpcCommon::SessionResult_t& result) {
    return CommonSendTaskBase::ProcessResult(result);
}

void Plugin2AgentSendWork::OnStart() {
    // The message's own wait: NaN and negative texts take the default, an
    // infinite one means no limit; text that is no number throws.
    const DWORD totalMs = m_message.GetTimeoutMs();
    SetTotalTimeout(totalMs);
    YW_LOG_VERBOSE << ToString() << " - total allowed time [" << totalMs << "] ms, MessageID ["
                   << m_message.GetMessageId() << "]";
}

void Plugin2AgentSendWork::OnComplete() {
    YW_LOG_INFO << ToString() << ", send status [" << GetSendStatus() << "], "
                << m_message.ToString(true);
    if (GetSendStatus() != 0) return;
    // An executer being torn down takes no more failures.
    if (!TaskExecuter::exists()) return;
    TaskExecuter::instance()->OnMessageFailed(m_message);
}

}  // namespace ZorvikAgentPluginClientImpl
