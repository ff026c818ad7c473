#pragma once
// The base of every task handler and the task layer's own handlers: the
// empty final answer, the ping handler and the handler of the task layer's
// commands ("Cancel", "CheckSendTasks", "CheckReceivedTasks").
#include "AsyncRpcCommon/tasks/ReceivedTaskCallback.h"
#include "core/base/types.h"

namespace ywAsyncRpcCommon {

class TaskManager;
class CPropertyMap;

// Keeps the three values it was made with; they never change. The defaults
// of OnSent, OnTaskCreated and OnSetCanceled only log.
class TaskHandlerBase : public IReceivedTaskCallback {
public:
    // The task manager is not owned; the task ID is empty for a handler made
    // for a data object without a task.
    TaskHandlerBase(ywAsyncRpcCommon::TaskManager* taskManager, const utf_string& deviceId,
                    const utf_string& taskId);

    // Logs at error level when the result carries an error code, else at
    // verbose level; false.
    bool OnSent(ReceivedTaskData& task, const utf_string& deviceId,
                const SessionResult_t& result) override;
    void OnTaskCreated(ReceivedTaskData& task) override;
    void OnSetCanceled(ReceivedTaskData& task) override;

    // "deviceID [d], TaskID [t]".
    utf_string ToString() const;

protected:
    ywAsyncRpcCommon::TaskManager* const m_taskManager;
    const utf_string m_deviceId;
    const utf_string m_taskId;
};

// Answers a task with an empty completed result; ignores data without a
// task ID.
class BasicTaskHandler : public TaskHandlerBase {
public:
    using TaskHandlerBase::TaskHandlerBase;

    bool OnReceived(ReceivedTaskData& task, const utf_string& deviceId,
                    const SessionResult_t& result) override;
};

// Registered as "Ping_tm_".
class PingTaskHandler : public BasicTaskHandler {
public:
    PingTaskHandler(ywAsyncRpcCommon::TaskManager* taskManager, const utf_string& deviceId,
                    const utf_string& taskId);
};

// Registered as "Command_tm_". A command arrives without a task ID; its data
// is a property map with "tmCommand" and the task IDs under "tmTaskID",
// "tmTaskID1", ... A command acts only on tasks of the device that sent it.
class CommandTaskHandler : public BasicTaskHandler {
public:
    CommandTaskHandler(ywAsyncRpcCommon::TaskManager* taskManager, const utf_string& deviceId,
                       const utf_string& taskId);

    bool OnReceived(ReceivedTaskData& task, const utf_string& deviceId,
                    const SessionResult_t& result) override;

    // One command with its whole payload.
    virtual void Execute(const utf_string& command, const CPropertyMap& payload);
    // Removes the received task when it came from this handler's device.
    virtual void Cancel(const utf_string& taskId);
};

}  // namespace ywAsyncRpcCommon
