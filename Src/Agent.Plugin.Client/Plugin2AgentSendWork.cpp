#include "Agent.Plugin.Client/Plugin2AgentSendWork.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <utility>

#include "Agent.Plugin.Client/Limits.h"
#include "Agent.Plugin.Client/TaskExecuter.h"
#include "core/logging/logsite.h"
#include "core/threading/ResetEvents.h"

namespace ZorvikAgentPluginClientImpl {

namespace {

constexpr const char* kAgentHandlerName = "ah_Plugin2AgentHandler";

std::atomic<std::uint64_t> g_sentMessageLimit{kMaxSentMessageBytes};

// The send works that have not ended yet.
class SendsInFlight {
public:
    void Add() {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_count++ == 0) m_none.reset();
    }
    void Remove() {
        std::lock_guard<std::mutex> guard(m_lock);
        if (--m_count == 0) m_none.set();
    }
    bool WaitNone(DWORD timeoutMs) {
        return ywCore::WaitForSingleEvent(m_none.GetHandle(), timeoutMs) == 0;
    }

private:
    std::mutex m_lock;  // guards the count and the event's state with it
    std::size_t m_count = 0;
    ywCore::manualresetevent m_none{true};
};

// Never destroyed: a work may end while the program's statics are.
SendsInFlight& InFlight() {
    static SendsInFlight* const sends = new SendsInFlight;
    return *sends;
}

}  // namespace

bool WaitUntilSendsEnd(DWORD timeoutMs) {
    return InFlight().WaitNone(timeoutMs);
}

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

ywAsyncRpcCommon::IDataExchange_ptr_t Plugin2AgentSendWork::TravellingProperties(
    const ywAsyncRpcCommon::AgentMessage_t& message) {
    // Measured as it will travel, so that the agent never has to refuse it.
    return message.GetTaskPropertiesData(utf_string(), SentMessageLimit());
}

Plugin2AgentSendWork::Plugin2AgentSendWork(
    const ywAsyncRpcCommon::ISendTaskCallback_ptr_t& callback,
    const ywAsyncRpcCommon::AgentMessage_t& message)
    : Plugin2AgentSendWork(callback, TravellingProperties(message), &message) {}

Plugin2AgentSendWork::Plugin2AgentSendWork(
    const ywAsyncRpcCommon::ISendTaskCallback_ptr_t& callback,
    ywAsyncRpcCommon::AgentMessage_t&& message)
    : Plugin2AgentSendWork(callback, TravellingProperties(message), std::move(message)) {}

Plugin2AgentSendWork::Plugin2AgentSendWork(
    const ywAsyncRpcCommon::ISendTaskCallback_ptr_t& callback,
    const ywAsyncRpcCommon::IDataExchange_ptr_t& properties,
    ywAsyncRpcCommon::AgentMessage_t&& message)
    : AsyncSendTaskBase(callback, INFINITE, INFINITE, INFINITE), m_message(std::move(message)) {
    AddMessageFiles(properties);
}

Plugin2AgentSendWork::Plugin2AgentSendWork(
    const ywAsyncRpcCommon::ISendTaskCallback_ptr_t& callback,
    const ywAsyncRpcCommon::IDataExchange_ptr_t& properties,
    const ywAsyncRpcCommon::AgentMessage_t* copied)
    : AsyncSendTaskBase(callback, INFINITE, INFINITE, INFINITE), m_message(*copied) {
    AddMessageFiles(properties);
}

void Plugin2AgentSendWork::AddMessageFiles(
    const ywAsyncRpcCommon::IDataExchange_ptr_t& properties) {
    YW_LOG_INFO << "device ID [" << CallbackDeviceId() << "]";
    AddFile(properties);
    for (const auto& file : m_message.GetFiles()) AddFile(file);
    InFlight().Add();
    m_inFlight = true;
}

// A work that a stopped pool dropped never completes.
Plugin2AgentSendWork::~Plugin2AgentSendWork() {
    EndInFlight();
}

void Plugin2AgentSendWork::EndInFlight() {
    if (m_inFlight.exchange(false)) InFlight().Remove();
}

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
    // An executer being torn down takes no more failures.
    if (GetSendStatus() == 0 && TaskExecuter::exists()) {
        TaskExecuter::instance()->OnMessageFailed(m_message);
    }
    // A failure is handed back before the send counts as ended.
    EndInFlight();
}

}  // namespace ZorvikAgentPluginClientImpl
