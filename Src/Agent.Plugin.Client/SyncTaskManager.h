#pragma once
// The plug-in's task manager: the task engine over the plug-in's client
// queue processor with the library's built-in handlers ("Ping_tm_",
// "Command_tm_") and the three tasks the agent sends a plug-in:
// "wph_Register", "wph_Shutdown" and "wph_Agent2PluginHandler".
#include "AsyncRpcCommon/tasks/TaskHandlers.h"
#include "AsyncRpcCommon/tasks/TaskManager.h"
#include "core/threading/ResetEvents.h"

namespace ywCore {
class ICommandScheduler;
}  // namespace ywCore

namespace ZorvikAgentPluginClientImpl {

class SyncTaskManager : public ywAsyncRpcCommon::TaskManager {
public:
    // Neither pointer is owned; registers the handlers.
    SyncTaskManager(ywAsyncRpcCommon::QueueProcessor* queueProcessor,
                    ywCore::ICommandScheduler* scheduler);
    // Cuts the task manager off its events before its parts go.
    ~SyncTaskManager() override;

    void RegisterTaskHandlers() override;
};

// "wph_Register": stores the registration properties and hands the plug-in's
// code "infraRegisterPlugin"; always answers the task.
class RegisterTaskHandler : public ywAsyncRpcCommon::TaskHandlerBase {
public:
    using TaskHandlerBase::TaskHandlerBase;
    bool OnReceived(ywAsyncRpcCommon::ReceivedTaskData& data, const utf_string& deviceId,
                    const ywAsyncRpcCommon::SessionResult_t& result) override;
};

// "wph_Shutdown": answers at once, then a command on the executer's pool
// hands the plug-in's code "infraShutdownPlugin", waits up to the task's
// "ShutdownWait" for the answer to reach the agent and stops the executer.
class ShutdownTaskHandler : public ywAsyncRpcCommon::TaskHandlerBase {
public:
    using TaskHandlerBase::TaskHandlerBase;
    bool OnReceived(ywAsyncRpcCommon::ReceivedTaskData& data, const utf_string& deviceId,
                    const ywAsyncRpcCommon::SessionResult_t& result) override;
    // Sets the result-sent event, delivered or failed.
    bool OnSent(ywAsyncRpcCommon::ReceivedTaskData& data, const utf_string& deviceId,
                const ywAsyncRpcCommon::SessionResult_t& result) override;
    ywCore::manualresetevent& GetResultSentEvent() { return m_resultSent; }

private:
    ywCore::manualresetevent m_resultSent{false};
};

}  // namespace ZorvikAgentPluginClientImpl
