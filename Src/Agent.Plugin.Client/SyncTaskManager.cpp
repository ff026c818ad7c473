#include "Agent.Plugin.Client/SyncTaskManager.h"

#include <boost/lexical_cast.hpp>
#include <cstdint>
#include <memory>
#include <typeinfo>

#include "Agent.Plugin.Client/Agent2PluginTaskHandler.h"
#include "Agent.Plugin.Client/TaskExecuter.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "AsyncRpcCommon/message/TimeText.h"
#include "AsyncRpcCommon/tasks/TaskRecords.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"
#include "core/threading/IThreadpool.h"
#include "core/threading/threadwork.h"

namespace ZorvikAgentPluginClientImpl {

namespace {

constexpr const char* kNilMessageId = "00000000-0000-0000-0000-000000000000";
constexpr std::uint64_t kDefaultShutdownWaitMs = 2000;

template <class Handler>
ywAsyncRpcCommon::IReceivedTaskCallback_ptr_t MakeHandler(ywAsyncRpcCommon::TaskManager* manager,
                                                          const utf_string& deviceId,
                                                          const utf_string& taskId) {
    return std::make_shared<Handler>(manager, deviceId, taskId);
}

// The messages this library builds from the agent's tasks and hands to the
// plug-in's code as if the agent had sent them; they never travel.
ywAsyncRpcCommon::AgentMessage_t BuildInfraMessage(const utf_string& type,
                                                   const utf_string& agentDeviceId,
                                                   const utf_string& data) {
    ywAsyncRpcCommon::AgentMessage_t message;
    message.SetMessageId(kNilMessageId);
    message.SetCreationTime(
        ywAsyncRpcCommon::ToMessageTimeText(ywAsyncRpcCommon::UtcNowWholeSeconds()));
    message.SetSourceEndpointId(agentDeviceId);
    message.SetSenderId("AgentService");
    message.SetTargetEndpointId(agentDeviceId);
    message.SetRecipientId(TaskExecuter::instance()->GetRegistrationValue("_pluginId"));
    message.SetTimeout("300");
    message.SetMessageType(type);
    message.SetMessageData(data);
    return message;
}

// An unsigned 64-bit decimal: one optional sign, then digits only; "-"
// gives the negated number modulo 2 to the 64th. Anything else, or a number
// past 64 bits, is a conversion error.
std::uint64_t ParseShutdownWait(const utf_string& text) {
    const auto fail = [] {
        throw boost::bad_lexical_cast(typeid(utf_string), typeid(std::uint64_t));
    };
    std::size_t at = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) at = 1;
    if (at == text.size()) fail();
    std::uint64_t value = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c < '0' || c > '9') fail();
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) fail();
        value = value * 10 + digit;
    }
    return negative ? std::uint64_t(0) - value : value;
}

class ShutdownCommandBase : public ywCore::threadwork {
public:
    ShutdownCommandBase(const utf_string& name, std::uint64_t waitMs)
        : threadwork(name), m_waitMs(waitMs) {}

    // Hands the plug-in's code "infraShutdownPlugin"; never throws.
    void SendAgentShutdownMessage() {
        YW_LOG_INFO << "entering";
        se_exception_initializer guard;
        try {
            ywAsyncRpcCommon::CPropertyMap data;
            data.Set("timeout", std::to_string(m_waitMs));
            auto* executer = TaskExecuter::instance();
            const auto message = BuildInfraMessage(
                "infraShutdownPlugin", executer->GetRegistrationValue("_agent_deviceID"),
                PropertyMapToJson(data));
            executer->OnMessageReceived(message);
        }
        YW_GUARD_CATCH(guard)
        YW_LOG_INFO << "exiting";
    }

protected:
    const std::uint64_t m_waitMs;
};

class ShutdownCommand : public ShutdownCommandBase {
public:
    ShutdownCommand(ywAsyncRpcCommon::ReceivedTask_ptr_t task, std::uint64_t waitMs)
        : ShutdownCommandBase("ShutdownCommand", waitMs), m_task(std::move(task)) {
        YW_LOG_VERBOSE << "taskID [" << m_task->GetData().GetTaskId()
                       << "], shutdown from device ID [" << m_task->GetData().GetDeviceId()
                       << "], wait timeout [" << m_waitMs << "] ms";
    }

    void execute() override {
        const auto& data = m_task->GetData();
        const utf_string taskId = data.GetTaskId();
        const utf_string deviceId = data.GetDeviceId();
        YW_LOG_VERBOSE << "taskID [" << taskId << "], executing shutdown from device ID ["
                       << deviceId << "], waiting for to send confimation for [" << m_waitMs
                       << "] ms";
        const auto handler = std::dynamic_pointer_cast<ShutdownTaskHandler>(data.GetCallback());
        SendAgentShutdownMessage();
        if (handler) {
            const ywCore::event_handle_t handles[2] = {handler->GetResultSentEvent().GetHandle(),
                                                       GetThreadpoolRef().GetShutdownEvent()};
            const DWORD result = ywCore::WaitForMultipleEvents(2, handles, false, m_waitMs);
            YW_LOG_VERBOSE << "taskID [" << taskId << "], shutdown from device ID [" << deviceId
                           << "], send wait result [" << result << "]";
        } else {
            YW_LOG_WARN << "taskID [" << taskId << "], shutdown from device ID [" << deviceId
                        << "], invalid callback pointer!";
        }
        TaskExecuter::instance()->StopWaiting();
    }

private:
    const ywAsyncRpcCommon::ReceivedTask_ptr_t m_task;
};

// The stop for a shut-down whose wait does not read: the plug-in's code is
// not told, but the answer already queued still gets the default wait to
// reach the agent before the executer stops.
class StopAfterAnswerCommand : public ywCore::threadwork {
public:
    explicit StopAfterAnswerCommand(ywCore::event_handle_t sent)
        : threadwork("StopAfterAnswerCommand"), m_sent(std::move(sent)) {}

    void execute() override {
        const ywCore::event_handle_t handles[2] = {m_sent, GetThreadpoolRef().GetShutdownEvent()};
        const DWORD result =
            ywCore::WaitForMultipleEvents(2, handles, false, kDefaultShutdownWaitMs);
        YW_LOG_VERBOSE << "send wait result [" << result << "], stopping";
        TaskExecuter::instance()->StopWaiting();
    }

private:
    const ywCore::event_handle_t m_sent;
};

}  // namespace

SyncTaskManager::SyncTaskManager(ywAsyncRpcCommon::QueueProcessor* queueProcessor,
                                 ywCore::ICommandScheduler* scheduler)
    : TaskManager(queueProcessor, scheduler) {
    SyncTaskManager::RegisterTaskHandlers();
}

SyncTaskManager::~SyncTaskManager() {
    DetachEvents();
}

void SyncTaskManager::RegisterTaskHandlers() {
    RegisterDefaultHandlers();
    AddTaskHandler("wph_Register", &MakeHandler<RegisterTaskHandler>);
    AddTaskHandler("wph_Shutdown", &MakeHandler<ShutdownTaskHandler>);
    AddTaskHandler("wph_Agent2PluginHandler", &MakeHandler<Agent2PluginTaskHandler>);
}

bool RegisterTaskHandler::OnReceived(ywAsyncRpcCommon::ReceivedTaskData& /*data*/,
                                     const utf_string& deviceId,
                                     const ywAsyncRpcCommon::SessionResult_t& result) {
    YW_LOG_INFO << "deviceID [" << deviceId << "], result: " << result.ToString();
    ywAsyncRpcCommon::CPropertyMap properties;
    if (ywAsyncRpcCommon::TaskManager::AsXmlResult(result, properties, false)) {
        auto* executer = TaskExecuter::instance();
        executer->SetupRegistrationInfo(properties);
        se_exception_initializer guard;
        try {
            const auto message =
                BuildInfraMessage("infraRegisterPlugin", properties.GetValue("_agent_deviceID"),
                                  PropertyMapToJson(properties));
            executer->OnMessageReceived(message);
        }
        YW_GUARD_CATCH(guard)
    }
    m_taskManager->SendTaskResultProperties(deviceId, m_taskId, ywAsyncRpcCommon::CPropertyMap(),
                                            true, utf_string(), ywAsyncRpcCommon::CPropertyMap());
    return true;
}

bool ShutdownTaskHandler::OnReceived(ywAsyncRpcCommon::ReceivedTaskData& /*data*/,
                                     const utf_string& deviceId,
                                     const ywAsyncRpcCommon::SessionResult_t& result) {
    auto* executer = TaskExecuter::instance();
    bool stopNow = false;
    se_exception_initializer guard;
    try {
        const ywAsyncRpcCommon::ReceivedTask_ptr_t task = m_taskManager->GetReceivedTask(m_taskId);
        m_taskManager->SendTaskResultProperties(deviceId, m_taskId,
                                                ywAsyncRpcCommon::CPropertyMap(), true,
                                                utf_string(), ywAsyncRpcCommon::CPropertyMap());
        std::uint64_t waitMs = kDefaultShutdownWaitMs;
        ywAsyncRpcCommon::CPropertyMap properties;
        if (ywAsyncRpcCommon::TaskManager::AsXmlResult(result, properties, false)) {
            const utf_string text = properties.GetValue("ShutdownWait");
            if (!text.empty()) waitMs = ParseShutdownWait(text);
            YW_LOG_VERBOSE << "shutdown from device ID [" << deviceId << "], parsed wait_ms ["
                           << waitMs << "]";
        } else {
            YW_LOG_VERBOSE << "shutdown from device ID [" << deviceId << "], default wait_ms ["
                           << waitMs << "]";
        }
        if (task) {
            auto command = std::make_shared<ShutdownCommand>(task, waitMs);
            executer->GetScheduler().GetThreadpool().submitwork(
                ywCore::threadwork_ptr_t(std::move(command)));
        } else {
            // Nothing would end the plug-in otherwise: a shut-down request
            // always does.
            YW_LOG_WARN << "taskID [" << m_taskId << "], shutdown from device ID [" << deviceId
                        << "], the task is no longer held, stopping at once";
            stopNow = true;
        }
    }
    YW_GUARD_CATCH(guard)
    if (stopNow) {
        executer->StopWaiting();
    } else if (guard.size() != 0) {
        se_exception_initializer submitGuard;
        try {
            executer->GetScheduler().GetThreadpool().submitwork(ywCore::threadwork_ptr_t(
                std::make_shared<StopAfterAnswerCommand>(m_resultSent.GetHandle())));
        }
        YW_GUARD_CATCH(submitGuard)
        if (submitGuard.size() != 0) executer->StopWaiting();
    }
    return true;
}

bool ShutdownTaskHandler::OnSent(ywAsyncRpcCommon::ReceivedTaskData& /*data*/,
                                 const utf_string& deviceId,
                                 const ywAsyncRpcCommon::SessionResult_t& result) {
    if (result.GetErrorCode() != 0) {
        YW_LOG_ERROR << "failed to send result to device ID [" << deviceId << "], error code ["
                     << result.GetErrorCode() << "], message [" << result.GetErrorMessage()
                     << "], data: " << result.ToString();
    } else {
        YW_LOG_VERBOSE << "shutdown was acknowledged to device ID [" << deviceId
                       << "], data: " << result.ToString();
    }
    m_resultSent.set();
    return true;
}

}  // namespace ZorvikAgentPluginClientImpl
