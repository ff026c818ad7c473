#include "Agent.Plugin.Client/Communications.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "Agent.Plugin.Client/Plugin2AgentSendWork.h"
#include "core/logging/logger.h"
#include "core/logging/logsite.h"
#include "core/settings/ProgramInfo.h"
#include "core/threading/ProcessSettings.h"

namespace ZorvikAgentPluginClient {

namespace {

constexpr DWORD kStopTimeoutMs = 5000;

Communications::SendMessageResult_t Result(
    const ZorvikAgentPluginClientImpl::SendMessageResult_t& sent) {
    Communications::SendMessageResult_t result;
    result.queued = sent.queued;
    result.count = sent.count;
    // Shares the work's ownership: the message lives as long as either.
    if (sent.work) result.message = {sent.work, &sent.work->GetMessage()};
    return result;
}

}  // namespace

Communications::Communications() {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    ywCore::CommandLineArgs args = ywCore::ywProcessSettings::instance()->GetStartupInfo();
    const auto it = args.Find("debugbreak");
    if (it != args.end()) {
        const utf_string value = boost::algorithm::to_lower_copy(it->second.value);
        if (value == "true" || value == "yes" || value == "1") {
            ywCore::ShowProcessMessage(args.GetProgramPath());
        }
    }
}

Communications::~Communications() = default;

void Communications::Start(const std::string& endpoint, const std::string& clientId,
                           const std::string& ipcProtocol, MessageCallbackFunc_t messageCallback,
                           MessageCallbackFunc_t failedMessageCallback) {
    m_messageCallback = std::move(messageCallback);
    m_failedMessageCallback = std::move(failedMessageCallback);
    auto* executer = ZorvikAgentPluginClientImpl::TaskExecuter::instance();
    executer->Start();
    executer->SetupEndpoint(
        endpoint, clientId, ipcProtocol,
        [this](const ywAsyncRpcCommon::AgentMessage_t& message) {
            ProcessMessageReceived(message);
        },
        [this](const ywAsyncRpcCommon::AgentMessage_t& message) { ProcessMessageFailed(message); });
}

DWORD Communications::Wait() {
    return ZorvikAgentPluginClientImpl::TaskExecuter::instance()->Wait(INFINITE);
}

void Communications::Stop() {
    ZorvikAgentPluginClientImpl::TaskExecuter::instance()->Stop(kStopTimeoutMs);
    ywCore::logger::instance()->flush();
}

Communications::SendMessageResult_t Communications::SendMessage(
    ywAsyncRpcCommon::AgentMessage_t& message, std::size_t maxPending) {
    return SendMessage(message, SendMessageCallbackFunc_t(), maxPending);
}

Communications::SendMessageResult_t Communications::SendMessage(
    ywAsyncRpcCommon::AgentMessage_t& message, const SendMessageCallbackFunc_t& callback,
    std::size_t maxPending) {
    YW_LOG_VERBOSE << "calling message handler, max pending [" << maxPending << "]";
    const auto sent = ZorvikAgentPluginClientImpl::TaskExecuter::instance()->SendMessage(
        message, maxPending, callback);
    return Result(sent);
}

Communications::SendMessageResult_t Communications::SendMessage(
    ywAsyncRpcCommon::AgentMessage_t&& message, std::size_t maxPending) {
    YW_LOG_VERBOSE << "calling message handler, max pending [" << maxPending << "]";
    const auto sent = ZorvikAgentPluginClientImpl::TaskExecuter::instance()->SendMessage(
        std::move(message), maxPending);
    return Result(sent);
}

void Communications::ProcessMessageReceived(const ywAsyncRpcCommon::AgentMessage_t& message) {
    YW_LOG_VERBOSE << "calling message handler";
    if (m_messageCallback) m_messageCallback(message);
}

void Communications::ProcessMessageFailed(const ywAsyncRpcCommon::AgentMessage_t& message) {
    YW_LOG_VERBOSE << "calling message handler";
    if (m_failedMessageCallback) m_failedMessageCallback(message);
}

}  // namespace ZorvikAgentPluginClient
